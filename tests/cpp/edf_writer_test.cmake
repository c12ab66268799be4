# EDFlib (Debian's libedf-dev) reads our files back as an independent EDF+ reader.
target_link_libraries(${name} PRIVATE ${VX_EDFLIB})
target_include_directories(${name} SYSTEM PRIVATE ${VX_EDFLIB_INCLUDE})
