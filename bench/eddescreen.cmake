# The whole eddescreen run on a large halftone, and the pixel filter alone.
add_executable(eddescreen_bench ${CMAKE_CURRENT_LIST_DIR}/eddescreen_bench.cpp)
target_link_libraries(eddescreen_bench PRIVATE eddescreen_core benchmark::benchmark)
