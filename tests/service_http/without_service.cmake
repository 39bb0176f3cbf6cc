# The command built without the HTTP service (as where Boost's headers are not found): it
# builds, probes files as ever, and answers --serve with a message naming why and the usage
# status. Run with -DSOURCE, -DBUILD (a directory of its own), -DSAMPLE (a file to probe) and
# -DGENERATOR, -DCC, -DCXX.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../support/build_command.cmake")
formatprobe_build_command(-DFORMATPROBE_WITH_SERVICE=OFF -DFORMATPROBE_PYTHON_PACKAGE=OFF)
if(NOT configure_output MATCHES "the HTTP service is not built")
  message(FATAL_ERROR "configure does not say the service is left out:\n${configure_output}")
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
