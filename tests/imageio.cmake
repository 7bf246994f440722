descreen_test(imageio_tests
  SOURCES imageio/header_codec_test.cpp imageio/whole_file_test.cpp imageio/image_io_test.cpp
          imageio/byte_image_test.cpp imageio/file_output_test.cpp
  LIBS image_io)

find_package(Threads REQUIRED)
# Fixtures in every form, made by the tests with the same libraries the
# programs use, and read back for the checks of the writers.
add_library(form_fixtures STATIC imageio/form_fixtures.cpp)
target_include_directories(form_fixtures PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/imageio)
target_link_libraries(form_fixtures PUBLIC test_support image_codec_libs)

descreen_test(image_input_tests
  SOURCES imageio/image_input_test.cpp
  LIBS image_input form_fixtures image_codec_libs Threads::Threads)

descreen_test(program_forms_tests
  SOURCES imageio/program_forms_test.cpp
  LIBS form_fixtures image_codec_libs Threads::Threads)
target_compile_definitions(program_forms_tests PRIVATE
  DESCREEN_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data")

# How all three programs replace their output: kills, limits, concurrent runs.
descreen_test(program_output_tests
  SOURCES imageio/program_output_test.cpp
  LIBS form_fixtures image_codec_libs Threads::Threads)
target_compile_definitions(program_output_tests PRIVATE DEHALFTONE_BIN="$<TARGET_FILE:dehalftone>")
add_dependencies(program_output_tests dehalftone)
