# EDFlib's writer is the reference the benchmark compares against.
target_link_libraries(${name} PRIVATE ${VX_EDFLIB})
target_include_directories(${name} SYSTEM PRIVATE ${VX_EDFLIB_INCLUDE})
