# Runs PROGRAM and fails unless it exits 0 and prints exactly what the file EXPECTED holds.
execute_process(COMMAND ${PROGRAM} RESULT_VARIABLE status OUTPUT_VARIABLE actual)
file(READ ${EXPECTED} expected)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the example exited with ${status}")
endif()
if(NOT actual STREQUAL expected)
  message(FATAL_ERROR "the example printed\n${actual}\nwhere the README shows\n${expected}")
endif()
