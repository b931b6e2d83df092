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
  set(properties)
  if(ARG_PROPERTIES)
    set(properties PROPERTIES ${ARG_PROPERTIES})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 ${properties})
endfunction()
