# Configures and builds a project as a user would: SOURCE into a fresh BINARY, with GoogleTest
# made unfindable, since nothing a user builds of formatprobe may need it.
#   PREFIX          where installed packages are found (find_package consumers)
#   DEFINE          one more -D option for the configure
#   CONFIGURE_ONLY  stop after the configure
#   FORBID          a regular expression no target of the configured build may match, each
#                   target written DIRECTORY:NAME, DIRECTORY relative to ROOT (the formatprobe
#                   sources), or "host" for the project's own when it is not formatprobe
file(REMOVE_RECURSE "${BINARY}")
# Ask for the code model before configuring; CMake writes it with the build system.
file(WRITE "${BINARY}/.cmake/api/v1/query/codemodel-v2" "")
set(options)
if(PREFIX)
  list(APPEND options "-DCMAKE_PREFIX_PATH=${PREFIX}" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
endif()
if(DEFINE)
  list(APPEND options "${DEFINE}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${BINARY}" -G "${GENERATOR}"
                        "-DCMAKE_C_COMPILER=${CC}" "-DCMAKE_CXX_COMPILER=${CXX}"
                        -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON --no-warn-unused-cli ${options}
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${SOURCE} does not configure (with ${options})")
endif()

if(FORBID)
  file(GLOB index "${BINARY}/.cmake/api/v1/reply/index-*.json")
  file(READ "${index}" index)
  string(JSON model GET "${index}" reply codemodel-v2 jsonFile)
  file(READ "${BINARY}/.cmake/api/v1/reply/${model}" model)
  string(JSON targets GET "${model}" configurations 0 targets)
  string(JSON count LENGTH "${targets}")
  math(EXPR last "${count} - 1")
  set(found)
  set(forbidden)
  foreach(i RANGE ${last})
    string(JSON name GET "${targets}" ${i} name)
    string(JSON directory GET "${targets}" ${i} directoryIndex)
    string(JSON directory GET "${model}" configurations 0 directories ${directory} source)
    # Relative to the project's top directory when inside it, absolute otherwise. The
    # directories of a project that is not formatprobe itself are written "host".
    cmake_path(ABSOLUTE_PATH directory BASE_DIRECTORY "${SOURCE}" NORMALIZE)
    cmake_path(IS_PREFIX SOURCE "${directory}" NORMALIZE in_project)
    if(in_project AND NOT SOURCE STREQUAL ROOT)
      set(directory host)
    else()
      cmake_path(RELATIVE_PATH directory BASE_DIRECTORY "${ROOT}")
    endif()
    list(APPEND found "${directory}:${name}")
    if("${directory}:${name}" MATCHES "${FORBID}")
      list(APPEND forbidden "${directory}:${name}")
    endif()
  endforeach()
  message(STATUS "targets: ${found}")
  if(NOT found MATCHES ":formatprobe(;|$)")
    message(FATAL_ERROR "no formatprobe library among the targets of ${BINARY}: ${found}")
  endif()
  if(forbidden)
    message(FATAL_ERROR "targets that this build must not have: ${forbidden}")
  endif()
endif()

if(NOT CONFIGURE_ONLY)
  execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BINARY}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${SOURCE} does not build")
  endif()
endif()
