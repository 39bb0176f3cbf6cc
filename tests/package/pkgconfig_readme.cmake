# Runs the pkg-config lines of LINKING (docs/api.md) as a user would, against the installed
# PREFIX: the shared build with its run path, the scan library's, then the static one. The
# programs they build are the README's own example of the ways in, which must print what the
# README shows, both times, and SCAN_PAGE's (docs/scan.md) example, which must print what that
# page shows; the static program must need no libformatprobe at run time.
if(NOT PKG_CONFIG)
  message(FATAL_ERROR "pkg-config is not installed")
endif()
file(READ "${README}" readme)
file(READ "${LINKING}" linking)
file(READ "${SCAN_PAGE}" scan_page)
set(script "")
foreach(example "pkg-config" "pkg-config scan" "pkg-config static")
  if(NOT linking MATCHES "<!-- example: ${example}[ -][^\n]*\n```sh\n([^`]*)```")
    message(FATAL_ERROR "${LINKING} lacks its ${example} lines")
  endif()
  string(APPEND script "${CMAKE_MATCH_1}")
endforeach()
if(NOT readme MATCHES "<!-- example: ways-in[^\n]*\n```c\n([^`]*)```")
  message(FATAL_ERROR "the README lacks the ways-in example program")
endif()
set(program "${CMAKE_MATCH_1}")
if(NOT readme MATCHES "<!-- example output: ways-in -->\n```\n([^`]*)```")
  message(FATAL_ERROR "the README lacks the ways-in example's output")
endif()
set(expected "${CMAKE_MATCH_1}")
if(NOT scan_page MATCHES "<!-- example: scan -->\n```c\n([^`]*)```")
  message(FATAL_ERROR "${SCAN_PAGE} lacks its example program")
endif()
set(scan_program "${CMAKE_MATCH_1}")
if(NOT scan_page MATCHES "<!-- example output: scan -->\n```\n([^`]*)```")
  message(FATAL_ERROR "${SCAN_PAGE} lacks its example's output")
endif()
# The ways in, the scan example, then the ways in again, statically.
set(expected "${expected}${CMAKE_MATCH_1}${expected}")

# The lines name the prefix once; this run's prefix takes its place, and its library
# directory that of the README's usual prefix.
if(NOT script MATCHES "(^|\n)PREFIX=[^\n]*")
  message(FATAL_ERROR "the pkg-config lines do not set PREFIX:\n${script}")
endif()
string(REGEX REPLACE "(^|\n)PREFIX=[^\n]*" "\\1PREFIX='${PREFIX}'" script "${script}")
string(REPLACE "$PREFIX/lib" "$PREFIX/${LIBDIR}" script "${script}")
message(STATUS "running:\n${script}")

# The example reads samples/ from where it runs. `cc` is the compiler this build uses, and
# pkg-config the one it found.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/host.c" "${program}")
file(WRITE "${WORK}/scan.c" "${scan_program}")
file(CREATE_LINK "${SAMPLES}" "${WORK}/samples" SYMBOLIC)
get_filename_component(pkg_config_dir "${PKG_CONFIG}" DIRECTORY)
# --as-needed, as some distributions' compilers link by default: each program records only the
# libraries it calls itself.
file(WRITE "${WORK}/recipe.sh" "set -e\ncc() { \"$CC\" -Wl,--as-needed \"$@\"; }\n${script}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E env --unset=LD_LIBRARY_PATH "CC=${CC}"
                        "PATH=${pkg_config_dir}:$ENV{PATH}" sh recipe.sh
                WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE result OUTPUT_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the pkg-config lines failed (${result}); they printed:\n${output}")
endif()
if(NOT output STREQUAL expected)
  message(FATAL_ERROR "the programs printed\n${output}\nwhere the README shows, twice,\n${expected}")
endif()
execute_process(COMMAND "${READELF}" -d "${WORK}/host" OUTPUT_VARIABLE dynamic)
if(dynamic MATCHES "libformatprobe")
  message(FATAL_ERROR "the static host still needs the shared library:\n${dynamic}")
endif()
