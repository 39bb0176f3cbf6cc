# The command built without the HTTP service (as where Boost's headers are not found): it
# builds, probes files as ever, and answers --serve with a message naming why and the usage
# status. Run with -DSOURCE, -DBUILD (a directory of its own), -DSAMPLE (a file to probe) and
# -DGENERATOR, -DCC, -DCXX.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${BUILD}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${BUILD}" -G "${GENERATOR}"
          -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=Release
          -DFORMATPROBE_WITH_SERVICE=OFF -DFORMATPROBE_BUILD_TESTS=OFF
          -DFORMATPROBE_BUILD_STATIC=OFF -DFORMATPROBE_PYTHON_PACKAGE=OFF
  OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "configure failed:\n${out}")
endif()
if(NOT out MATCHES "the HTTP service is not built")
  message(FATAL_ERROR "configure does not say the service is left out:\n${out}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BUILD}" --target formatprobe_tool -j 4
                OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "build failed:\n${out}")
endif()
set(tool "${BUILD}/formatprobe")
execute_process(COMMAND "${tool}" --serve 127.0.0.1:0 OUTPUT_VARIABLE out ERROR_VARIABLE err
                RESULT_VARIABLE result TIMEOUT 20)
if(NOT result EQUAL 2 OR NOT out STREQUAL ""
   OR NOT err MATCHES "^formatprobe: --serve: built without the HTTP service \\(Boost's headers")
  message(FATAL_ERROR "--serve without the service (${result}):\n${out}\n${err}")
endif()
execute_process(COMMAND "${tool}" "${SAMPLE}" OUTPUT_VARIABLE out RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT out MATCHES ": TIFF\n$")
  message(FATAL_ERROR "probing without the service (${result}):\n${out}")
endif()
file(REMOVE_RECURSE "${BUILD}")
