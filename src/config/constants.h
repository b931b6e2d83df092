// Fixed values of the product that several layers compare against. They are compiled in and
// never come from a file, the environment or the command line.
#pragma once

#include <string_view>

namespace kelvo::config {

// The product's name and its version as text.
inline constexpr std::string_view product_name = "Kelvo";
inline constexpr std::string_view version_text = "0.1.0";
// The product's name as users read it: the window title, the menus and the tray.
inline constexpr std::string_view arabic_product_name = "كلفو";

// The application's reverse-domain identifier; the host log and the window-state file live in a
// folder of this name.
inline constexpr std::string_view identifier = "io.kelvo.app";

// The web product's built-in public origin: the app origin when none is given at run time, and a
// source of every directive of the local pages' content-security policy.
inline constexpr std::string_view default_app_origin = "https://kelvo.io";

// The origin under which the shell serves the compiled-in local pages. Its host is a name under
// "localhost", so it never leaves the machine.
inline constexpr std::string_view local_page_origin = "http://kelvo.localhost";

// Placeholders that a local HTML page carries as the nonce of its inline style or script block;
// the local-page server replaces each occurrence by a fresh nonce in every response. The pages in
// dist/ hold the style placeholder once each, and their stated byte sizes count its length.
inline constexpr std::string_view style_nonce_placeholder = "__KELVO_STYLE_NONCE_VALUE__";
inline constexpr std::string_view script_nonce_placeholder = "__KELVO_SCRIPT_NONCE_VALUE__";

}  // namespace kelvo::config
