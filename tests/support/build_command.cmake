# For the scripts that build the command without one of its parts: builds the formatprobe
# command alone in BUILD (a directory of its own, emptied first) from SOURCE with GENERATOR, CC
# and CXX, in Release, with the -D options given, and fails the test when it does not configure
# or build. What configuring printed is left in `configure_output`.
function(formatprobe_build_command)
  file(REMOVE_RECURSE "${BUILD}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${BUILD}" -G "${GENERATOR}"
            -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=Release
            -DFORMATPROBE_BUILD_TESTS=OFF -DFORMATPROBE_BUILD_STATIC=OFF ${ARGN}
    OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "configure failed:\n${out}")
  endif()
  set(configure_output "${out}" PARENT_SCOPE)
  execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BUILD}" --target formatprobe_tool -j 4
                  OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "build failed:\n${out}")
  endif()
endfunction()
