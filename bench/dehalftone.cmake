# dehalftone's learned restoration per kind and thread count, detection,
# and the stage-2 forms.
add_executable(dehalftone_bench ${CMAKE_CURRENT_LIST_DIR}/dehalftone_bench.cpp)
target_link_libraries(dehalftone_bench PRIVATE dehalftone_core bench_support benchmark::benchmark)
target_compile_definitions(dehalftone_bench PRIVATE
  DEHALFTONE_MODELS_DIR="${PROJECT_SOURCE_DIR}/dehalftone/models")
