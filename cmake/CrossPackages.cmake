# Packages of a cross build that come from the build machine's Debian packages because they are
# header-only: each gets an imported target under its usual name, found by find_package() as
# usual. Their include folders hold only the package's own headers, never the build machine's
# /usr/include as a whole (its C library headers would shadow the target's).
set(KELVO_CROSS_INCLUDE_DIR "${CMAKE_BINARY_DIR}/cross-include")

# nlohmann-json (Debian package nlohmann-json3-dev).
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
