target_compile_definitions(tcp_sim_test PRIVATE VX_SOURCE_FALLBACK="${PROJECT_SOURCE_DIR}")
