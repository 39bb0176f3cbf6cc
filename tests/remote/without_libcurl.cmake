# The command built without libcurl: it builds, answers a URL with an error record that says the
# build has no remote reader, and goes on with the files after it. Run with -DSOURCE, -DBUILD (a
# directory of its own), -DSAMPLE (a file to probe) and -DGENERATOR, -DCC, -DCXX.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../support/build_command.cmake")
formatprobe_build_command(-DCMAKE_DISABLE_FIND_PACKAGE_CURL=ON)
if(NOT configure_output MATCHES "no remote reader")
  message(FATAL_ERROR "configure found libcurl:\n${configure_output}")
endif()
execute_process(COMMAND "${BUILD}/formatprobe" http://127.0.0.1:9/scan.tif "${SAMPLE}"
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE result)
if(NOT result EQUAL 3
   OR NOT out MATCHES "^http://127.0.0.1:9/scan.tif: error: this build has no remote reader[^\n]*\n[^\n]*: TIFF\n$"
   OR NOT err MATCHES "no remote reader")
  message(FATAL_ERROR "a URL without libcurl (${result}):\n${out}\n${err}")
endif()
file(REMOVE_RECURSE "${BUILD}")
