# EDFlib (Debian's libedf-dev): an independent EDF+ reader.
target_link_libraries(${name} PRIVATE /usr/lib/x86_64-linux-gnu/libedf.a)
