descreen_test(eddescreen_tests
  SOURCES eddescreen/allocate_test.cpp
          eddescreen/filter_pixel_test.cpp
          eddescreen/stream_test.cpp
          eddescreen/program_test.cpp
  LIBS eddescreen_core edfilter form_fixtures)
simd_variants(eddescreen_tests
  EddescreenRun.SampleHalftoneGivesTheSameBytesOnEveryThreadCount:EddescreenRun.CameraHalftoneMatchesIndependentReference)
