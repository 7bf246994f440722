# Installs the build into a fresh prefix and checks that every file a user
# needs is there, and that the installed programs and pages are this
# version's. Run by CTest with -DBUILD_DIR, -DPREFIX, -DVERSION and the
# GNUInstallDirs folders BINDIR, MANDIR, DOCDIR, DATADIR, LIBDIR and INCLUDEDIR (relative to the prefix).
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()

set(expected
  "${BINDIR}/descreen"
  "${BINDIR}/eddescreen"
  "${BINDIR}/dehalftone"
  "${DATADIR}/dehalftone/models/error-diffusion.dhm"
  "${DATADIR}/dehalftone/models/error-diffusion-wide.dhm"
  "${DATADIR}/dehalftone/models/dispersed.dhm"
  "${DATADIR}/dehalftone/models/clustered.dhm"
  "${DATADIR}/dehalftone/models/NOTICE.md"
  "${MANDIR}/man1/descreen.1"
  "${MANDIR}/man1/eddescreen.1"
  "${MANDIR}/man1/dehalftone.1"
  "${DOCDIR}/README.md"
  "${DOCDIR}/docs/algorithms.md"
  "${DOCDIR}/samples/LICENSE.md"
  "${LIBDIR}/libdescreen.so.${VERSION}"
  "${LIBDIR}/libdescreen.a"
  "${INCLUDEDIR}/descreen/descreen.h"
  "${LIBDIR}/cmake/Descreen/DescreenConfig.cmake"
  "${LIBDIR}/pkgconfig/descreen.pc")
file(GLOB readme_pictures RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/docs/images/*.png")
foreach(picture ${readme_pictures})
  list(APPEND expected "${DOCDIR}/${picture}")
endforeach()
foreach(file ${expected})
  if(NOT EXISTS "${PREFIX}/${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

# The version line is the name and the version, and for dehalftone the
# model format after them.
foreach(program descreen eddescreen dehalftone)
  execute_process(COMMAND "${PREFIX}/${BINDIR}/${program}" --version
                  OUTPUT_VARIABLE out RESULT_VARIABLE status)
  string(FIND "${out}" "${program} ${VERSION}" at)
  if(NOT status EQUAL 0 OR NOT at EQUAL 0 OR NOT out MATCHES "^[^\n]*\n$")
    message(FATAL_ERROR "installed ${program} --version gave status ${status} and '${out}'")
  endif()
  file(READ "${PREFIX}/${MANDIR}/man1/${program}.1" page)
  string(FIND "${page}" "\"${program} ${VERSION}\"" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${program}.1 does not name version ${VERSION}")
  endif()
endforeach()
file(REMOVE_RECURSE "${PREFIX}")
