# kelvo_webview2_sdk: the WebView2 SDK of the Windows build (headers only; the loader is loaded at
# run time), from the NuGet package Microsoft.Web.WebView2 that scripts/bootstrap fetches into
# .cache/webview2-<version>/.
#
# The SDK's header includes "EventToken.h", which MinGW-w64 ships as eventtoken.h: a one-line
# forwarding header in the build tree stands in for it. The SDK comes in through -isystem, as its
# pragmas and declarations are not ours to fix.
#
# kelvo_ship_webview2_loader(target): copies WebView2Loader.dll and the package's licence text
# (WebView2Loader.LICENSE.txt) beside the target's executable after each build.
set(KELVO_WEBVIEW2_VERSION 1.0.2903.40)
set(KELVO_WEBVIEW2_DIR "${CMAKE_SOURCE_DIR}/.cache/webview2-${KELVO_WEBVIEW2_VERSION}"
    CACHE PATH "The unpacked WebView2 SDK (include/, x64/WebView2Loader.dll, LICENSE.txt)")
foreach(file include/WebView2.h x64/WebView2Loader.dll LICENSE.txt)
  if(NOT EXISTS "${KELVO_WEBVIEW2_DIR}/${file}")
    message(FATAL_ERROR "The WebView2 SDK is not in ${KELVO_WEBVIEW2_DIR} (${file} is missing): "
                        "run scripts/bootstrap, which fetches it")
  endif()
endforeach()

set(webview2_forward_dir "${CMAKE_BINARY_DIR}/webview2-forward")
file(MAKE_DIRECTORY "${webview2_forward_dir}")
file(CONFIGURE OUTPUT "${webview2_forward_dir}/EventToken.h"
     CONTENT "#include <eventtoken.h>\n")

add_library(kelvo_webview2_sdk INTERFACE)
target_include_directories(kelvo_webview2_sdk SYSTEM INTERFACE
                           "${webview2_forward_dir}" "${KELVO_WEBVIEW2_DIR}/include")
target_link_libraries(kelvo_webview2_sdk INTERFACE uuid ole32 shlwapi comctl32)

function(kelvo_ship_webview2_loader target)
  add_custom_command(
    TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${KELVO_WEBVIEW2_DIR}/x64/WebView2Loader.dll"
            "$<TARGET_FILE_DIR:${target}>/WebView2Loader.dll"
    COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${KELVO_WEBVIEW2_DIR}/LICENSE.txt"
            "$<TARGET_FILE_DIR:${target}>/WebView2Loader.LICENSE.txt"
    VERBATIM)
endfunction()
