# The command built without libarchive: it builds, says so at --version and on -z, probes
# the files it is given as files, and still opens a WARC file that is not compressed. Run with
# -DSOURCE, -DBUILD (a directory of its own), -DSAMPLE (a file to probe) and -DGENERATOR, -DCC,
# -DCXX.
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
   OR NOT err MATCHES "^formatprobe: -z: built without libarchive: only web archives that are not compressed are opened\n$")
  message(FATAL_ERROR "-z without libarchive (${result}):\n${out}\n${err}")
endif()
# One resource record holding the sample, as a crawler writes it.
file(SIZE "${SAMPLE}" sampleSize)
set(warc "${BUILD}/crawl.warc")
file(WRITE "${warc}" "WARC/1.0\r\nWARC-Type: resource\r\nWARC-Target-URI: http://example.com/scan.tif\r\n"
                     "Content-Type: image/tiff\r\nContent-Length: ${sampleSize}\r\n\r\n")
execute_process(COMMAND sh -c "cat \"$0\" >> \"$1\" && printf '\\r\\n\\r\\n' >> \"$1\"" "${SAMPLE}" "${warc}"
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "could not write ${warc}")
endif()
execute_process(COMMAND "${tool}" -z "${warc}" OUTPUT_VARIABLE out ERROR_VARIABLE err
                RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT out MATCHES "crawl.warc: warc archive\n[^\n]*crawl.warc#http://example.com/scan.tif: TIFF\n$")
  message(FATAL_ERROR "a WARC file without libarchive (${result}):\n${out}\n${err}")
endif()
file(REMOVE_RECURSE "${BUILD}")
