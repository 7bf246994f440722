# Installs the build into a prefix, moves the whole installation elsewhere
# and checks that the moved dehalftone still finds its models and gives the
# build's bytes, and that no installed binary names the source or build
# tree (with -DCHECK_NAMES=ON). Run by CTest with -DBUILD_DIR, -DSOURCE_DIR,
# -DPREFIX, -DBINDIR, -DLIBDIR, -DDEHALFTONE (the build's program) and
# -DSAMPLE.
file(REMOVE_RECURSE "${PREFIX}" "${PREFIX}-moved")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()

set(binaries "")
if(CHECK_NAMES)
  file(GLOB_RECURSE binaries "${PREFIX}/${BINDIR}/*" "${PREFIX}/${LIBDIR}/*.so*" "${PREFIX}/${LIBDIR}/*.a")
endif()
foreach(binary ${binaries})
  if(IS_SYMLINK "${binary}")
    continue()
  endif()
  foreach(tree "${SOURCE_DIR}" "${BUILD_DIR}")
    file(STRINGS "${binary}" named REGEX "${tree}")
    if(named)
      message(FATAL_ERROR "${binary} names ${tree}: ${named}")
    endif()
  endforeach()
endforeach()

file(RENAME "${PREFIX}" "${PREFIX}-moved")
set(ENV{DEHALFTONE_MODELS} "")
execute_process(COMMAND "${PREFIX}-moved/${BINDIR}/dehalftone" "${SAMPLE}" -
                OUTPUT_VARIABLE moved RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the moved dehalftone failed (${status}): ${errors}")
endif()
execute_process(COMMAND "${DEHALFTONE}" "${SAMPLE}" - OUTPUT_VARIABLE built RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT moved STREQUAL built)
  message(FATAL_ERROR "the moved dehalftone's bytes differ from the build's")
endif()
file(REMOVE_RECURSE "${PREFIX}-moved")
