# Installs the build into WORK/prefix, builds examples/library against it
# (nothing else on its search path) and compiles the example once more with
# the flags pkg-config gives for descreen.pc; each program must restore
# the samples, and the same pictures as PNG, TIFF and PBM, with the bytes
# the build's dehalftone writes.
file(REMOVE_RECURSE "${WORK}")
set(prefix "${WORK}/prefix")
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${status}):\n${out}\n${err}")
  endif()
endfunction()

run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")
run("${CMAKE_COMMAND}" -S "${EXAMPLE_DIR}" -B "${WORK}/build" "-DCMAKE_PREFIX_PATH=${prefix}"
    "-DCMAKE_CXX_COMPILER=${CXX}" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
    "-DCMAKE_EXE_LINKER_FLAGS=${SANITIZER_FLAGS}")
run("${CMAKE_COMMAND}" --build "${WORK}/build")

set(ENV{PKG_CONFIG_PATH} "${prefix}/${LIBDIR}/pkgconfig")
execute_process(COMMAND pkg-config --cflags --libs descreen OUTPUT_VARIABLE flags RESULT_VARIABLE status
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know descreen")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
run("${CXX}" -std=c++17 "${EXAMPLE_DIR}/restore.cpp" -o "${WORK}/restore-pkg-config" ${flags}
    "-Wl,-rpath,${prefix}/${LIBDIR}" ${SANITIZER_FLAGS})

# Every form the command reads, with a resolution to keep: a 1-bit PNG
# at 300 dpi, an 8-bit LZW TIFF at 200 x 100 pixels per cm, a two-page
# Group 4 TIFF, a PBM; and an output whose name chooses another form.
run("${CONVERT}" "${SAMPLES}/camera_bayer8.pgm" -density 300 -units PixelsPerInch "${WORK}/bayer8.png")
run("${CONVERT}" "${SAMPLES}/camera_cluster8.pgm" -density 200x100 -units PixelsPerCentimeter -compress lzw
    "${WORK}/cluster8.tif")
run("${CONVERT}" "${SAMPLES}/camera_fs.pgm" "${SAMPLES}/camera_bayer8.pgm" -compress Group4 "${WORK}/two-pages.tif")
# A grey scan: a clustered-dot halftone blurred as ink and optics blur it.
run("${CONVERT}" "${SAMPLES}/camera_cluster8.pgm" -blur 0x1.5 "${WORK}/scan.pgm")
set(cases
  "${SAMPLES}/camera_fs.pgm|fs.pgm" "${SAMPLES}/camera_bayer8.pgm|bayer8.pgm"
  "${SAMPLES}/camera_cluster8.pgm|cluster8.pgm" "${SAMPLES}/camera_fs.pbm|fs-from-pbm.pbm"
  "${WORK}/bayer8.png|bayer8.png" "${WORK}/cluster8.tif|cluster8.tif" "${WORK}/two-pages.tif|two-pages.tif"
  "${WORK}/cluster8.tif|cluster8-as.png" "${WORK}/scan.pgm|scan.pgm")

set(ENV{DEHALFTONE_MODELS} "")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 input)
  list(GET case 1 output)
  run("${DEHALFTONE}" "${input}" "${WORK}/command-${output}")
  file(SHA256 "${WORK}/command-${output}" expected)
  foreach(program "${WORK}/build/restore" "${WORK}/restore-pkg-config")
    file(REMOVE "${WORK}/example-${output}")
    run("${program}" "${input}" "${WORK}/example-${output}")
    file(SHA256 "${WORK}/example-${output}" got)
    if(NOT got STREQUAL expected)
      message(FATAL_ERROR "${program} gave other bytes than dehalftone for ${input} written as ${output}")
    endif()
  endforeach()
endforeach()
file(REMOVE_RECURSE "${WORK}")
