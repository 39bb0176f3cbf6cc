# Runs PROGRAM with ARGS and fails unless it exits 0 and prints exactly what EXPECTED holds.
execute_process(COMMAND ${PROGRAM} ${ARGS} RESULT_VARIABLE status OUTPUT_VARIABLE actual)
file(READ ${EXPECTED} expected)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the example exited with ${status}")
endif()
if(NOT actual STREQUAL expected)
  message(FATAL_ERROR "the example printed\n${actual}\nwhere the page shows\n${expected}")
endif()
