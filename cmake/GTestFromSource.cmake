# GoogleTest and GoogleMock built from Debian's sources (package googletest) for a cross build;
# their build names the targets GTest::gtest, GTest::gmock, ... as find_package(GTest) does.
set(KELVO_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
if(NOT EXISTS "${KELVO_GTEST_SOURCE_DIR}/CMakeLists.txt")
  message(FATAL_ERROR "GoogleTest sources not found in ${KELVO_GTEST_SOURCE_DIR} "
                      "(Debian package googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
# SYSTEM: the project's warnings-as-errors do not reach into GoogleTest's headers.
add_subdirectory("${KELVO_GTEST_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/googletest"
                 EXCLUDE_FROM_ALL SYSTEM)
