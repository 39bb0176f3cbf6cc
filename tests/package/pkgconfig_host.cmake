# Builds the C host with the flags pkg-config gives for the installed formatprobe.pc, and runs
# it on a sample file with LD_LIBRARY_PATH naming the prefix's library directory.
if(NOT PKG_CONFIG)
  message(FATAL_ERROR "pkg-config is not installed")
endif()
set(ENV{PKG_CONFIG_PATH} "${PREFIX}/${LIBDIR}/pkgconfig")
execute_process(COMMAND "${PKG_CONFIG}" --cflags --libs formatprobe
                OUTPUT_VARIABLE flags RESULT_VARIABLE result OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know formatprobe: ${result}")
endif()
# The file finds the prefix from its own place: its directories are the installed ones.
execute_process(COMMAND "${PKG_CONFIG}" --variable=includedir formatprobe
                OUTPUT_VARIABLE includedir OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(includedir "${includedir}" REALPATH)
get_filename_component(expected "${PREFIX}/include" REALPATH)
if(NOT includedir STREQUAL expected)
  message(FATAL_ERROR "formatprobe.pc points to ${includedir}, not ${expected}")
endif()
message(STATUS "pkg-config --cflags --libs formatprobe: ${flags}")
separate_arguments(flags UNIX_COMMAND "${flags}")
file(MAKE_DIRECTORY "${WORK}")
execute_process(COMMAND "${CC}" -std=c11 -Wall -Wextra -pedantic -Werror "${SOURCE}" ${flags}
                        -o "${WORK}/c_host"
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the C host does not build with pkg-config's flags")
endif()
# Built without a run path, it starts only where the dynamic linker is told of the prefix, as
# the README says.
execute_process(COMMAND "${CMAKE_COMMAND}" -E env --unset=LD_LIBRARY_PATH
                        "${WORK}/c_host" "${SAMPLE}" TIFF
                RESULT_VARIABLE result ERROR_VARIABLE error)
if(result EQUAL 0 OR NOT error MATCHES "libformatprobe\\.so\\.1: cannot open shared object file")
  message(FATAL_ERROR "without LD_LIBRARY_PATH the C host answered ${result}: ${error}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "LD_LIBRARY_PATH=${PREFIX}/${LIBDIR}"
                        "${WORK}/c_host" "${SAMPLE}" TIFF
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the C host did not name the sample TIFF")
endif()
