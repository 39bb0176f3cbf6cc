# The command built without libarchive: it builds, says so at --version and on -z, and probes
# the files it is given as files. Run with -DSOURCE, -DBUILD (a directory of its own), -DSAMPLE
# (a file to probe) and -DGENERATOR, -DCC, -DCXX.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../support/build_command.cmake")
formatprobe_build_command(-DFORMATPROBE_WITH_LIBARCHIVE=OFF)
set(tool "${BUILD}/formatprobe")
execute_process(COMMAND "${tool}" --version OUTPUT_VARIABLE version RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT version MATCHES "\narchives \\(-z\\): built without libarchive")
  message(FATAL_ERROR "--version does not say how archives are read (${result}):\n${version}")
endif()
execute_process(COMMAND "${tool}" -z "${SAMPLE}" OUTPUT_VARIABLE out ERROR_VARIABLE err
                RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT out MATCHES ": TIFF\n$"
   OR NOT err MATCHES "^formatprobe: -z: built without libarchive: archives are not opened\n$")
  message(FATAL_ERROR "-z without libarchive (${result}):\n${out}\n${err}")
endif()
file(REMOVE_RECURSE "${BUILD}")
