# The crafted records come from the tests' support headers.
target_include_directories(mdns_querier_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/cpp)
