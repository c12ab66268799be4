# The tests that send frames through a parser need the EEG pipeline's batching
# (batch_eeg_samples); until it is in the tree they skip. Editing those headers re-runs this.
file(GLOB _vx_eeg_headers ${PROJECT_SOURCE_DIR}/src/eeg_cap/*.hpp)
set(_vx_have_pipeline 0)
foreach(_vx_header ${_vx_eeg_headers})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_vx_header})
  file(STRINGS ${_vx_header} _vx_hit REGEX "batch_eeg_samples")
  if(_vx_hit)
    set(_vx_have_pipeline 1)
  endif()
endforeach()
target_compile_definitions(${name} PRIVATE VX_HAVE_EEG_PIPELINE=${_vx_have_pipeline})
