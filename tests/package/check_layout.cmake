# What the installation put where: the versioned library and its links, the SONAME, the
# scan library and what it needs, the headers, the package files, the manual page and the references, and a command that runs
# from the prefix without help.
set(lib "${PREFIX}/${LIBDIR}")
set(failures)

if(NOT EXISTS "${lib}/libformatprobe.so.1.0.0" OR IS_SYMLINK "${lib}/libformatprobe.so.1.0.0")
  list(APPEND failures "the library ${LIBDIR}/libformatprobe.so.1.0.0")
endif()
foreach(link libformatprobe.so:libformatprobe.so.1 libformatprobe.so.1:libformatprobe.so.1.0.0)
  string(REPLACE ":" ";" pair "${link}")
  list(GET pair 0 name)
  list(GET pair 1 target)
  set(actual "")
  if(IS_SYMLINK "${lib}/${name}")
    file(READ_SYMLINK "${lib}/${name}" actual)
  endif()
  if(NOT actual STREQUAL target)
    list(APPEND failures "the link ${name} -> ${target} (found '${actual}')")
  endif()
endforeach()
set(files "${INCLUDEDIR}/formatprobe.h" "${INCLUDEDIR}/formatprobe_path.h"
    "${INCLUDEDIR}/formatprobe_scan.h" "${LIBDIR}/libformatprobe_scan.so.1.0.0"
    "${LIBDIR}/libformatprobe_scan.so.1" "${LIBDIR}/libformatprobe_scan.so"
    "${LIBDIR}/pkgconfig/formatprobe.pc" "${LIBDIR}/pkgconfig/formatprobe_scan.pc"
    "${LIBDIR}/cmake/formatprobe/formatprobeConfig.cmake"
    "${LIBDIR}/cmake/formatprobe/formatprobeConfigVersion.cmake"
    "${LIBDIR}/cmake/formatprobe/formatprobeTargets.cmake" "${BINDIR}/formatprobe"
    "${MANDIR}/man1/formatprobe.1" "${DOCDIR}/formats.md" "${DOCDIR}/formatprobe.md")
if(STATIC)
  list(APPEND files "${LIBDIR}/libformatprobe.a")
endif()
foreach(file IN LISTS files)
  if(NOT EXISTS "${PREFIX}/${file}")
    list(APPEND failures "${file}")
  endif()
endforeach()

execute_process(COMMAND "${READELF}" -d "${lib}/libformatprobe.so.1.0.0"
                OUTPUT_VARIABLE dynamic RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT dynamic MATCHES "Library soname: \\[libformatprobe\\.so\\.1\\]")
  list(APPEND failures "the SONAME libformatprobe.so.1")
endif()

# The scan library needs the probe library by its SONAME and finds it beside itself.
execute_process(COMMAND "${READELF}" -d "${lib}/libformatprobe_scan.so.1.0.0"
                OUTPUT_VARIABLE dynamic RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT dynamic MATCHES "Library soname: \\[libformatprobe_scan\\.so\\.1\\]")
  list(APPEND failures "the SONAME libformatprobe_scan.so.1")
endif()
if(NOT dynamic MATCHES "NEEDED\\)[^[]*\\[libformatprobe\\.so\\.1\\]")
  list(APPEND failures "the scan library's need of libformatprobe.so.1")
endif()
if(NOT dynamic MATCHES "RUNPATH\\)[^[]*\\[\\$ORIGIN\\]")
  list(APPEND failures "the scan library's run path $ORIGIN")
endif()

# The installed command finds the installed library through a run path relative to itself,
# never through the build tree.
execute_process(COMMAND "${READELF}" -d "${PREFIX}/${BINDIR}/formatprobe" OUTPUT_VARIABLE dynamic)
set(runpath "")
if(dynamic MATCHES "R(UN)?PATH\\)[^[]*\\[([^]]*)\\]")
  set(runpath "${CMAKE_MATCH_2}")
endif()
if(NOT runpath MATCHES "^\\$ORIGIN/")
  list(APPEND failures "a run path relative to the command (found '${runpath}')")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E env --unset=LD_LIBRARY_PATH
                        "${PREFIX}/${BINDIR}/formatprobe" "${SAMPLE}"
                OUTPUT_VARIABLE output RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT output STREQUAL "${SAMPLE}: TIFF\n")
  list(APPEND failures "the installed command naming the sample (status ${result}: ${output})")
endif()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "missing or wrong in ${PREFIX}:\n  ${text}")
endif()
