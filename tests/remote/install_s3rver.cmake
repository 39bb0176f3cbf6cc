# Installs s3rver with npm under PREFIX unless it is there already. Never fails: without npm or
# the registry, it says why, and the tests that need s3rver skip.
cmake_minimum_required(VERSION 3.25)
set(entry "${PREFIX}/node_modules/s3rver/bin/s3rver.js")
if(EXISTS "${entry}")
  message(STATUS "s3rver is installed in ${PREFIX}")
  return()
endif()
find_program(NPM npm)
find_program(NODE node)
if(NOT NPM OR NOT NODE)
  message(WARNING "npm or node is not installed: the S3 tests will skip")
  return()
endif()
file(MAKE_DIRECTORY "${PREFIX}")
execute_process(COMMAND "${NPM}" install --prefix "${PREFIX}" --no-audit --no-fund
                        --no-save s3rver@3
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output
                TIMEOUT 240)
if(NOT result EQUAL 0 OR NOT EXISTS "${entry}")
  message(WARNING "npm could not install s3rver (${result}): the S3 tests will skip\n${output}")
  return()
endif()
message(STATUS "s3rver installed in ${PREFIX}")
