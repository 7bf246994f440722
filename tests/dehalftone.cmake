descreen_test(dehalftone_tests
  SOURCES dehalftone/detect_test.cpp
  LIBS dehalftone_core)
