# Fails when a C++ file under src/, tests/, bench/ or tools/ differs from its clang-format form.
# One clang-format run checks every file (its start-up costs more than a file); the files it
# reports are listed.
file(GLOB_RECURSE files LIST_DIRECTORIES false
     "${SOURCE_DIR}/src/*.h" "${SOURCE_DIR}/src/*.cpp"
     "${SOURCE_DIR}/tests/*.h" "${SOURCE_DIR}/tests/*.cpp"
     "${SOURCE_DIR}/bench/*.h" "${SOURCE_DIR}/bench/*.cpp"
     "${SOURCE_DIR}/tools/*.h" "${SOURCE_DIR}/tools/*.cpp")
execute_process(COMMAND "${CLANG_FORMAT}" --dry-run --Werror ${files}
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE report)
if(NOT rc EQUAL 0)
  # Each difference is reported as "<file>:<line>:<column>: error: ...".
  string(REGEX MATCHALL "[^\n]+:[0-9]+:[0-9]+: error:" places "${report}")
  set(bad "")
  foreach(place IN LISTS places)
    string(REGEX REPLACE ":[0-9]+:[0-9]+: error:$" "" file "${place}")
    list(APPEND bad "${file}")
  endforeach()
  list(REMOVE_DUPLICATES bad)
  if(NOT bad)
    message(FATAL_ERROR "clang-format failed (exit code ${rc}):\n${report}")
  endif()
  list(JOIN bad "\n  " text)
  message(FATAL_ERROR "not formatted with clang-format:\n  ${text}")
endif()
