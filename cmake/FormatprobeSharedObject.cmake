# For the libraries the scan library opens only when a run needs them (libarchive, libcurl):
# formatprobe_soname(OUT TARGET) sets OUT to the soname the dynamic linker knows the shared
# library of the imported TARGET by (libcurl.so.4 for .../libcurl.so), as read from the file's
# dynamic section, so that the library opened at run time is the one found at build time.
# Configuring fails when the target names no shared library whose soname can be read.
function(formatprobe_soname out target)
  set(candidates "")
  foreach(property IMPORTED_LOCATION IMPORTED_LOCATION_RELEASE IMPORTED_LOCATION_NOCONFIG
                   INTERFACE_LINK_LIBRARIES)
    get_target_property(value ${target} ${property})
    if(value)
      list(APPEND candidates ${value})
    endif()
  endforeach()
  foreach(file IN LISTS candidates)
    if(IS_ABSOLUTE "${file}" AND EXISTS "${file}" AND file MATCHES "\\.so(\\.|$)")
      get_filename_component(real "${file}" REALPATH)
      execute_process(COMMAND "${CMAKE_OBJDUMP}" -p "${real}" OUTPUT_VARIABLE dump
                      ERROR_QUIET RESULT_VARIABLE result)
      if(result EQUAL 0 AND dump MATCHES "SONAME +([^ \t\r\n]+)")
        set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
        return()
      endif()
    endif()
  endforeach()
  message(FATAL_ERROR "formatprobe: no shared library with a soname among ${target}'s "
                      "files (${candidates})")
endfunction()
