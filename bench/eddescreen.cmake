# eddescreen: the whole program, and the pixel filter fast (each instruction
# set) and plain (see eddescreen_bench.cpp).
add_executable(eddescreen_bench ${CMAKE_CURRENT_LIST_DIR}/eddescreen_bench.cpp)
target_link_libraries(eddescreen_bench PRIVATE eddescreen_core bench_support benchmark::benchmark)
target_compile_definitions(eddescreen_bench PRIVATE EDDESCREEN_BIN="$<TARGET_FILE:eddescreen>")
add_dependencies(eddescreen_bench eddescreen)
