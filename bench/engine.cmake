# descreen and its engine: the whole program, the streamed and plane-based
# pipelines, and each stage fast and plain (see engine_bench.cpp).
add_executable(engine_bench ${CMAKE_CURRENT_LIST_DIR}/engine_bench.cpp)
target_link_libraries(engine_bench PRIVATE engine bench_support benchmark::benchmark)
target_compile_definitions(engine_bench PRIVATE DESCREEN_BIN="$<TARGET_FILE:descreen>")
add_dependencies(engine_bench descreen)
