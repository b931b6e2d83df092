# Runs url-parse on requests.jsonl and compares its output with replies.jsonl, byte for byte.
# The requests hold two malformed lines, so the program must also exit with status 1.
# Usage: cmake -DTOOL=<url-parse> -DDIR=<this folder> [-DRUN=<emulator words joined by |>]
#        -P check.cmake
string(REPLACE "|" ";" run "${RUN}")
execute_process(COMMAND ${run} "${TOOL}"
                INPUT_FILE "${DIR}/requests.jsonl"
                OUTPUT_VARIABLE actual
                RESULT_VARIABLE status)
file(READ "${DIR}/replies.jsonl" expected)
if(NOT actual STREQUAL expected)
  message(FATAL_ERROR "url-parse replied:\n${actual}\nexpected:\n${expected}")
endif()
if(NOT status EQUAL 1)
  message(FATAL_ERROR "url-parse exited with ${status}, expected 1 for the malformed lines")
endif()
