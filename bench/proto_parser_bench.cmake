# The Python reference run by the benchmark lives in the source tree.
target_compile_definitions(proto_parser_bench PRIVATE
  VX_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VX_BINARY_DIR="${CMAKE_BINARY_DIR}"
  VX_PYTHON="${Python3_EXECUTABLE}")
