# EDFlib's writer is the reference the benchmark compares against.
target_link_libraries(${name} PRIVATE /usr/lib/x86_64-linux-gnu/libedf.a)
