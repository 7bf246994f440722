# What a user installs: the install rules, and manual pages that render
# without a single warning.
add_test(NAME Install.PutsEveryFileInPlace
  COMMAND ${CMAKE_COMMAND}
    -DBUILD_DIR=${PROJECT_BINARY_DIR}
    -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
    -DPREFIX=${CMAKE_CURRENT_BINARY_DIR}/install-test
    -DVERSION=${PROJECT_VERSION}
    -DBINDIR=${CMAKE_INSTALL_BINDIR}
    -DMANDIR=${CMAKE_INSTALL_MANDIR}
    -DDOCDIR=${CMAKE_INSTALL_DOCDIR}
    -DDATADIR=${CMAKE_INSTALL_DATADIR}
    -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
    -DINCLUDEDIR=${CMAKE_INSTALL_INCLUDEDIR}
    -P ${CMAKE_CURRENT_SOURCE_DIR}/install/check_install.cmake)

# An installation moved whole to another folder still runs: the programs
# and the library find their files relative to themselves. Debug
# information and the sanitizers' source locations name the source files,
# so the check that no path is built in is made on optimised builds alone.
if(CMAKE_BUILD_TYPE MATCHES "^(Release|MinSizeRel)$" AND NOT DESCREEN_SANITIZE)
  set(check_names ON)
else()
  set(check_names OFF)
endif()
add_test(NAME Install.MovedInstallationFindsItsModels
  COMMAND ${CMAKE_COMMAND}
    -DBUILD_DIR=${PROJECT_BINARY_DIR}
    -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
    -DPREFIX=${CMAKE_CURRENT_BINARY_DIR}/relocation-test
    -DBINDIR=${CMAKE_INSTALL_BINDIR}
    -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
    -DDEHALFTONE=$<TARGET_FILE:dehalftone>
    -DSAMPLE=${PROJECT_SOURCE_DIR}/samples/camera_fs.pgm
    -DCHECK_NAMES=${check_names}
    -P ${CMAKE_CURRENT_SOURCE_DIR}/install/check_relocated.cmake)

find_program(MANDOC mandoc REQUIRED)
# -Tlint reports style issues too, and ends with a non-zero status on any.
add_test(NAME Install.ManualPagesLintClean
  COMMAND ${MANDOC} -Tlint -Wstyle
    ${PROJECT_BINARY_DIR}/docs/man/descreen.1 ${PROJECT_BINARY_DIR}/docs/man/eddescreen.1
    ${PROJECT_BINARY_DIR}/docs/man/dehalftone.1)
set_tests_properties(Install.ManualPagesLintClean PROPERTIES FAIL_REGULAR_EXPRESSION "mandoc:")

# man renders the pages with groff; -ww turns on every warning it has.
find_program(GROFF groff REQUIRED)
add_test(NAME Install.ManualPagesRenderWithoutGroffWarnings
  COMMAND ${GROFF} -ww -man -z -Tutf8
    ${PROJECT_BINARY_DIR}/docs/man/descreen.1 ${PROJECT_BINARY_DIR}/docs/man/eddescreen.1
    ${PROJECT_BINARY_DIR}/docs/man/dehalftone.1)
set_tests_properties(Install.ManualPagesRenderWithoutGroffWarnings PROPERTIES
  FAIL_REGULAR_EXPRESSION "warning|error")
