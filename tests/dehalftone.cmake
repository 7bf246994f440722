descreen_test(dehalftone_tests
  SOURCES dehalftone/detect_test.cpp dehalftone/model_test.cpp dehalftone/cascade_test.cpp
    dehalftone/classic_test.cpp
  LIBS dehalftone_core)
target_compile_definitions(dehalftone_tests PRIVATE
  DEHALFTONE_MODELS_DIR="${PROJECT_SOURCE_DIR}/dehalftone/models")
descreen_test(dehalftone_program_tests SOURCES dehalftone/program_test.cpp LIBS form_fixtures dehalftone_core)
target_compile_definitions(dehalftone_program_tests PRIVATE
  DEHALFTONE_BIN="$<TARGET_FILE:dehalftone>"
  DEHALFTONE_MODELS_DIR="${PROJECT_SOURCE_DIR}/dehalftone/models")
add_dependencies(dehalftone_program_tests dehalftone)
simd_variants(dehalftone_program_tests
  DehalftoneRun.GoldenOutputsOfTheShippedModels:DehalftoneRun.ClassicMethodIsTheOlderPrograms:DehalftoneRun.TallPageStreamedGivesTheWholePagesBytes)
