# Headers of a cross build that come from the build machine's Debian packages because nothing of
# the package needs linking. Their include folders hold only the package's own headers, never the
# build machine's /usr/include as a whole (its C library headers would shadow the target's).
set(KELVO_CROSS_INCLUDE_DIR "${CMAKE_BINARY_DIR}/cross-include")

# nlohmann-json (Debian package nlohmann-json3-dev), header-only: found by find_package() as in a
# native build.
set(json_headers /usr/include/nlohmann)
set(json_version_file /usr/share/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake)
if(EXISTS "${json_headers}/json.hpp" AND EXISTS "${json_version_file}")
  file(MAKE_DIRECTORY "${KELVO_CROSS_INCLUDE_DIR}/nlohmann-json")
  file(CREATE_LINK "${json_headers}" "${KELVO_CROSS_INCLUDE_DIR}/nlohmann-json/nlohmann" SYMBOLIC)
  file(WRITE "${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/nlohmann_json-config.cmake" "\
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES \"${KELVO_CROSS_INCLUDE_DIR}/nlohmann-json\")
endif()
")
  file(WRITE "${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/nlohmann_json-config-version.cmake"
       "include(\"${json_version_file}\")\n")
endif()

# ICU's C headers (Debian package libicu-dev), for the types and constants of the API that the
# Windows build finds in the system's own ICU at run time; nothing of Debian's ICU is linked.
# Plain function names, as the system's ICU exports them, and no C++ API.
if(EXISTS /usr/include/unicode/uidna.h)
  file(MAKE_DIRECTORY "${KELVO_CROSS_INCLUDE_DIR}/icu")
  file(CREATE_LINK /usr/include/unicode "${KELVO_CROSS_INCLUDE_DIR}/icu/unicode" SYMBOLIC)
  add_library(kelvo_icu_headers INTERFACE)
  target_include_directories(kelvo_icu_headers SYSTEM INTERFACE "${KELVO_CROSS_INCLUDE_DIR}/icu")
  target_compile_definitions(kelvo_icu_headers INTERFACE U_DISABLE_RENAMING=1
                                                         U_SHOW_CPLUSPLUS_API=0)
endif()
