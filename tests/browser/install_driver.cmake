# Installs puppeteer-core with npm under PREFIX unless it is there already: the library that
# drives Debian's chromium for the browser tests (it downloads no browser of its own). Never
# fails: without npm or the registry it says why, and the browser tests skip.
cmake_minimum_required(VERSION 3.25)
set(entry "${PREFIX}/node_modules/puppeteer-core/package.json")
if(EXISTS "${entry}")
  message(STATUS "puppeteer-core is installed in ${PREFIX}")
  return()
endif()
find_program(NPM npm)
find_program(NODE node)
if(NOT NPM OR NOT NODE)
  message(WARNING "npm or node is not installed: the browser tests will skip")
  return()
endif()
file(MAKE_DIRECTORY "${PREFIX}")
# 23 is the last major version that runs on Debian's Node 20.
execute_process(COMMAND ${CMAKE_COMMAND} -E env PUPPETEER_SKIP_DOWNLOAD=1
                        "${NPM}" install --prefix "${PREFIX}" --no-audit --no-fund --no-save
                        puppeteer-core@23
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output
                TIMEOUT 240)
if(NOT result EQUAL 0 OR NOT EXISTS "${entry}")
  message(WARNING "npm could not install puppeteer-core (${result}): the browser tests will "
                  "skip\n${output}")
  return()
endif()
message(STATUS "puppeteer-core installed in ${PREFIX}")
