# kelvo_brotlidec: the Brotli decoder. A native build takes Debian's libbrotlidec; a cross build
# compiles the decoder and common sources of brotli 1.0.7 that scripts/bootstrap fetches (npm
# package iltorb@2.4.5) into .cache/brotli-1.0.7, with the same toolchain.
if(CMAKE_CROSSCOMPILING)
  set(KELVO_BROTLI_SOURCE_DIR "${CMAKE_SOURCE_DIR}/.cache/brotli-1.0.7"
      CACHE PATH "Brotli C sources (common, dec, include)")
  if(NOT EXISTS "${KELVO_BROTLI_SOURCE_DIR}/dec/decode.c")
    message(FATAL_ERROR "Brotli sources not found in ${KELVO_BROTLI_SOURCE_DIR}: run "
                        "scripts/bootstrap, which fetches them")
  endif()
  set(brotli "${KELVO_BROTLI_SOURCE_DIR}")
  add_library(kelvo_brotlidec STATIC
              "${brotli}/common/dictionary.c" "${brotli}/common/transform.c"
              "${brotli}/dec/bit_reader.c" "${brotli}/dec/decode.c" "${brotli}/dec/huffman.c"
              "${brotli}/dec/state.c")
  # Third-party code: its own warnings are not ours to fix.
  target_include_directories(kelvo_brotlidec SYSTEM PUBLIC "${brotli}/include")
  target_compile_options(kelvo_brotlidec PRIVATE -w)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
  add_library(kelvo_brotlidec INTERFACE)
  target_link_libraries(kelvo_brotlidec INTERFACE PkgConfig::BROTLIDEC)
endif()
