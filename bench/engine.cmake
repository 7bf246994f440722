# inverseHalftone on a 4096x4096 halftone of each type, each filter stage
# alone, and the peak memory of one call.
add_executable(engine_bench ${CMAKE_CURRENT_LIST_DIR}/engine_bench.cpp)
target_link_libraries(engine_bench PRIVATE engine bench_support benchmark::benchmark)
