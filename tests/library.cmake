# The library as its users see it: installed into a fresh prefix, the
# example built against that prefix alone (its CMake package, and a program
# compiled by pkg-config's flags), and their results the command's bytes.
find_program(CONVERT_IM6 convert-im6.q16 REQUIRED)
add_test(NAME Library.ExampleBuiltAgainstAnInstallGivesTheCommandsBytes
  COMMAND ${CMAKE_COMMAND}
    -DBUILD_DIR=${PROJECT_BINARY_DIR}
    -DEXAMPLE_DIR=${PROJECT_SOURCE_DIR}/examples/library
    -DWORK=${CMAKE_CURRENT_BINARY_DIR}/library-example-test
    -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
    -DCXX=${CMAKE_CXX_COMPILER}
    -DDEHALFTONE=$<TARGET_FILE:dehalftone>
    -DSAMPLES=${PROJECT_SOURCE_DIR}/samples
    -DCONVERT=${CONVERT_IM6}
    "-DSANITIZER_FLAGS=$<$<BOOL:${DESCREEN_SANITIZE}>:-fsanitize=address,undefined>"
    -P ${CMAKE_CURRENT_SOURCE_DIR}/library/check_example.cmake)
# An instrumented library needs its users linked with the sanitizers' runtime.
set_tests_properties(Library.ExampleBuiltAgainstAnInstallGivesTheCommandsBytes PROPERTIES
  ENVIRONMENT "${DESCREEN_SANITIZER_ENVIRONMENT}")

descreen_test(library_tests SOURCES library/library_test.cpp LIBS descreen_shared)
target_compile_definitions(library_tests PRIVATE DEHALFTONE_BIN="$<TARGET_FILE:dehalftone>")
add_dependencies(library_tests dehalftone)
