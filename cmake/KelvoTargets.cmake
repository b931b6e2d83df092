# Helpers that give every target of the project the same language level and warnings.

set(KELVO_WARNINGS
    -Wall -Wextra -Wpedantic -Werror
    -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -Wcast-qual -Wformat=2
    -Wimplicit-fallthrough -Wmissing-declarations -Wundef)

function(kelvo_defaults target)
  target_compile_options(${target} PRIVATE ${KELVO_WARNINGS})
  target_compile_features(${target} PUBLIC cxx_std_20)
endfunction()

# kelvo_library(name SOURCES ... [DEPS ...]): a static library of one layer.
# Headers are included as "<layer>/<file>.h" from src/.
function(kelvo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  kelvo_defaults(${name})
endfunction()

# kelvo_executable(name SOURCES ... [DEPS ...]): a program; every program carries the
# allocation-failure handler, and on Windows the wmain that gives main() its arguments and
# environment in UTF-8.
function(kelvo_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE kelvo_oom ${ARG_DEPS})
  if(WIN32)
    target_link_libraries(${name} PRIVATE kelvo_wmain)
  endif()
  kelvo_defaults(${name})
endfunction()

# The start of a report of AddressSanitizer, LeakSanitizer, UndefinedBehaviorSanitizer or
# ThreadSanitizer, as each writes it ("==PID==ERROR: AddressSanitizer: ...",
# "AddressSanitizer:DEADLYSIGNAL", "file:line:col: runtime error: ...", "SUMMARY: ...Sanitizer: ...",
# "WARNING: ThreadSanitizer: ...", "...Sanitizer CHECK failed"). A test whose output holds one fails
# whatever its exit code: a report can be cut short when the process ends under it (a thread that
# reports while the main thread exits) or hang in its own report until the test's time-out.
set(KELVO_SANITIZER_REPORT
    "(Address|Leak|Thread|UndefinedBehavior)Sanitizer(:| CHECK failed)|: runtime error: ")

# kelvo_discover_tests(target [PROPERTIES ...] [other gtest_discover_tests options]): the tests of
# a GoogleTest program, found when CTest runs them, each failing on a sanitizer report as well.
function(kelvo_discover_tests target)
  cmake_parse_arguments(ARG "" "" "PROPERTIES" ${ARGN})
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       ${ARG_UNPARSED_ARGUMENTS}
                       PROPERTIES ${ARG_PROPERTIES}
                                  FAIL_REGULAR_EXPRESSION "${KELVO_SANITIZER_REPORT}")
endfunction()

# kelvo_check_sanitizer_reports(): gives every test that add_test registered anywhere in the tree
# the same check. Call it in the last folder CTest reads, one without tests of its own: CTest reads
# a folder's settings before its tests, and they hold for the tests of every folder read before.
# Tests that GoogleTest programs discover get the check from `kelvo_discover_tests`.
function(kelvo_check_sanitizer_reports)
  set(tests)
  set(folders "${CMAKE_SOURCE_DIR}")
  while(folders)
    list(POP_FRONT folders folder)
    get_property(below DIRECTORY "${folder}" PROPERTY SUBDIRECTORIES)
    get_property(here DIRECTORY "${folder}" PROPERTY TESTS)
    list(APPEND folders ${below})
    list(APPEND tests ${here})
  endwhile()
  set(lines "")
  foreach(test IN LISTS tests)
    string(APPEND lines "set_tests_properties([==[${test}]==] PROPERTIES FAIL_REGULAR_EXPRESSION "
                        "[==[${KELVO_SANITIZER_REPORT}]==])\n")
  endforeach()
  set(file "${CMAKE_CURRENT_BINARY_DIR}/sanitizer_report_checks.cmake")
  file(WRITE "${file}" "${lines}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()

# kelvo_test(name [HTTP_MAIN] SOURCES ... [DEPS ...] [PROPERTIES ...]): a GoogleTest program
# registered with CTest; PROPERTIES (CTest test properties) go to each of its tests. HTTP_MAIN: the
# program's threads use HTTP, and its main sets the TLS and HTTP libraries up first
# (tests/fixtures/http_test_main.cpp).
function(kelvo_test name)
  cmake_parse_arguments(ARG "HTTP_MAIN" "" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  if(ARG_HTTP_MAIN)
    set(main kelvo_http_test_main)
  else()
    set(main GTest::gtest_main)
  endif()
  kelvo_executable(${name} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS} GTest::gtest GTest::gmock
                   ${main})
  # Tests reach shared test helpers as "tests/<folder>/<file>.h".
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}")
  target_compile_definitions(${name} PRIVATE
      KELVO_SHARED_DIR="${KELVO_SHARED_DIR}"
      KELVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  kelvo_discover_tests(${name} PROPERTIES ${ARG_PROPERTIES})
endfunction()
