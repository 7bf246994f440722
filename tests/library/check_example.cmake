# Installs the build into WORK/prefix, builds examples/library against it
# (nothing else on its search path) and compiles the example once more with
# the flags pkg-config gives for descreen.pc; each program must restore
# every sample with the bytes the build's dehalftone writes.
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

set(ENV{DEHALFTONE_MODELS} "")
foreach(sample camera_fs camera_bayer8 camera_cluster8)
  run("${DEHALFTONE}" "${SAMPLES}/${sample}.pgm" "${WORK}/${sample}-command.pgm")
  foreach(program "${WORK}/build/restore" "${WORK}/restore-pkg-config")
    run("${program}" "${SAMPLES}/${sample}.pgm" "${WORK}/${sample}-example.pgm")
    file(SHA256 "${WORK}/${sample}-command.pgm" expected)
    file(SHA256 "${WORK}/${sample}-example.pgm" got)
    if(NOT got STREQUAL expected)
      message(FATAL_ERROR "${program} gave other bytes than dehalftone for ${sample}")
    endif()
  endforeach()
endforeach()
file(REMOVE_RECURSE "${WORK}")
