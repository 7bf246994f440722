descreen_test(imageio_tests
  SOURCES imageio/header_codec_test.cpp imageio/whole_file_test.cpp imageio/image_io_test.cpp
  LIBS image_io)
