# hwy::hwy: the engine's SIMD targets, forced one by one.
descreen_test(engine_tests
  SOURCES
    engine/matrix_utils_test.cpp
    engine/filters_test.cpp
    engine/median_test.cpp
    engine/median_fast_test.cpp
    engine/pipeline_test.cpp
    engine/stream_identity_test.cpp
    engine/stream_kernels_test.cpp
    engine/parallel_test.cpp
    engine/cpu_targets_test.cpp
  LIBS engine cpu_targets hwy::hwy)
