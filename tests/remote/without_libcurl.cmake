# The command built without libcurl: it builds, answers a URL with an error record that says the
# build has no remote reader, and goes on with the files after it. Run with -DSOURCE, -DBUILD (a
# directory of its own), -DSAMPLE (a file to probe) and -DGENERATOR, -DCC, -DCXX.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${BUILD}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${BUILD}" -G "${GENERATOR}"
          -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=Release
          -DCMAKE_DISABLE_FIND_PACKAGE_CURL=ON -DFORMATPROBE_BUILD_TESTS=OFF
          -DFORMATPROBE_BUILD_STATIC=OFF
  OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT out MATCHES "no remote reader")
  message(FATAL_ERROR "configure failed, or found libcurl:\n${out}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BUILD}" --target formatprobe_tool -j 4
                OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "build failed:\n${out}")
endif()
execute_process(COMMAND "${BUILD}/formatprobe" http://127.0.0.1:9/scan.tif "${SAMPLE}"
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE result)
if(NOT result EQUAL 3
   OR NOT out MATCHES "^http://127.0.0.1:9/scan.tif: error: this build has no remote reader[^\n]*\n[^\n]*: TIFF\n$"
   OR NOT err MATCHES "no remote reader")
  message(FATAL_ERROR "a URL without libcurl (${result}):\n${out}\n${err}")
endif()
file(REMOVE_RECURSE "${BUILD}")
