descreen_test(dehalftone_tests
  SOURCES dehalftone/detect_test.cpp dehalftone/model_test.cpp dehalftone/cascade_test.cpp
    dehalftone/classic_test.cpp dehalftone/scan_test.cpp dehalftone/regions_test.cpp dehalftone/bounds_test.cpp
    dehalftone/analysis_test.cpp
  LIBS dehalftone_core)
target_compile_definitions(dehalftone_tests PRIVATE
  DEHALFTONE_MODELS_DIR="${PROJECT_SOURCE_DIR}/dehalftone/models")
descreen_test(dehalftone_program_tests SOURCES dehalftone/program_test.cpp dehalftone/batch_test.cpp
  dehalftone/scan_program_test.cpp dehalftone/colour_program_test.cpp
  LIBS form_fixtures dehalftone_core)
# The colour tests make their PNG, TIFF and JPEG fixtures with ImageMagick.
find_program(IMAGEMAGICK_CONVERT convert-im6.q16 REQUIRED)
target_compile_definitions(dehalftone_program_tests PRIVATE
  DEHALFTONE_BIN="$<TARGET_FILE:dehalftone>" IMAGEMAGICK_CONVERT="${IMAGEMAGICK_CONVERT}"
  DEHALFTONE_MODELS_DIR="${PROJECT_SOURCE_DIR}/dehalftone/models")
add_dependencies(dehalftone_program_tests dehalftone)
simd_variants(dehalftone_program_tests
  DehalftoneRun.GoldenOutputsOfTheShippedModels:DehalftoneRun.ClassicMethodIsTheOlderPrograms:DehalftoneRun.TallPageStreamedGivesTheWholePagesBytes)

# Halftones made at test time the ways people make them (the repository's
# numpy generators, ImageMagick, netpbm), each restored no worse than the
# best Gaussian blur. Debian's python3 with numpy, imagemagick and netpbm
# are installed by scripts/bootstrap.sh test.
find_program(DEBIAN_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
add_test(NAME DehalftoneForeign.EveryMethodAtLeastTheBestBlur
  COMMAND ${DEBIAN_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/dehalftone/foreign_test.py $<TARGET_FILE:dehalftone>
    ${PROJECT_SOURCE_DIR})
set_tests_properties(DehalftoneForeign.EveryMethodAtLeastTheBestBlur PROPERTIES
  ENVIRONMENT "DEHALFTONE_MODELS=${PROJECT_SOURCE_DIR}/dehalftone/models")

# The README's GNU parallel recipes, run on this machine.
find_program(GNU_PARALLEL parallel REQUIRED)
add_test(NAME Dehalftone.ParallelRecipesGiveTheSingleRunsBytes
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/dehalftone/parallel_recipes.sh $<TARGET_FILE:dehalftone>
    ${PROJECT_SOURCE_DIR}/README.md ${CMAKE_CURRENT_SOURCE_DIR}/data ${PROJECT_SOURCE_DIR}/samples)
