// URL and origin policy: where the main window may go, which pages may call the host commands,
// and which deep links are followed.
//
// Pure functions over URL text, parsed with the WHATWG URL parser at every call (only
// `NavigationOrigins` keeps its origins parsed). They keep no other state, take no lock and may be
// called from any thread at once. None of them fails loudly: a text that does not parse, a missing
// host or an unmet rule gives false, `Blocked` or nothing.
//
// Origins are passed as text. Any absolute URL text serves as an origin: only its scheme, host
// and port are read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "url/url.h"

namespace kelvo::policy {

// Where a navigation may go.
enum class NavigationClass {
    InApp,     // loads inside the main web view
    External,  // handed to the system's default handler; never loads in the web view
    Blocked,   // goes nowhere
};

// The one URL of the x-apple.systempreferences scheme that is handed to the system: the privacy
// pane for files and folders. Compared with the URL's whole serialization.
inline constexpr std::string_view kSystemPreferencesUrl =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_FilesAndFolders";
// The longest app path, in bytes, that `resolve_app_path` takes.
inline constexpr std::size_t kMaxAppPathBytes = 2048;

// True when `url` and the origin text name the same scheme (byte for byte), the same host (ASCII
// letters compared without case) and the same port or default port. A URL or origin without a
// host never matches. User names, paths, queries and fragments play no part.
bool same_origin(const url::Url& url, std::string_view origin);

// `same_origin` for URL text; false when the text does not parse.
bool same_origin_str(std::string_view url, std::string_view origin);

// True when the URL text is on the first origin or, when given, on the second.
bool matches_allowed_origins(std::string_view url, std::string_view first,
                             std::optional<std::string_view> second);

// True for a host text that names this machine: localhost and names under .localhost, ::1 with or
// without brackets, and four dotted groups of one to three digits starting with 127. ASCII letters
// are compared without case. Other spellings (127.1, [0:0:0:0:0:0:0:1]) do not count: hosts of
// parsed http and https URLs are already normalised.
bool is_loopback_host(std::string_view host);

// Classifies a navigation of the main window. A URL on the local-page origin, the app origin or
// the engine origin is `InApp`; otherwise http and https pages of other, non-loopback hosts and
// mail links are `External`, and so is the one system-preferences URL; everything else, other
// loopback pages included, is `Blocked`.
NavigationClass classify_navigation(std::string_view url, std::string_view app_origin,
                                    std::optional<std::string_view> scanner_origin,
                                    std::string_view local_page_origin);

// The three origins of `classify_navigation`, parsed once, for a caller that classifies many
// URLs against origins that do not change. `classify` answers exactly as `classify_navigation`
// with the same origins does, without parsing them again. Immutable, so usable from any thread.
class NavigationOrigins {
public:
    NavigationOrigins(std::string_view app_origin, std::optional<std::string_view> scanner_origin,
                      std::string_view local_page_origin);

    NavigationClass classify(std::string_view url) const;

private:
    // Empty where the text does not parse: then no URL is on that origin.
    std::optional<url::Url> m_local;
    std::optional<url::Url> m_app;
    std::optional<url::Url> m_scanner;
};

// Validates an app path from a page or a deep link and joins it onto `base`: the path must be 1 to
// 2048 bytes of UTF-8, begin with one "/" (not "//"), and hold no backslash and no C0 control,
// DEL or C1 control; the joined URL must stay on the base's origin. The result is the joined URL's
// serialization (dot segments resolved, characters escaped as the URL standard requires).
std::optional<std::string> resolve_app_path(std::string_view base, std::string_view path);

// The decoded values of every "path" pair of a form-urlencoded query, in query order. The name
// is compared after decoding, with its letter case.
std::vector<std::string> path_query_values(std::string_view query);

// Maps a deep link kelvo://open?path=<app path> to the app URL it opens: the scheme kelvo, the
// host exactly "open", an empty or "/" path and exactly one "path" value, which must pass
// `resolve_app_path` against `app_origin`. Port, user name, fragment and other parameters are not
// looked at.
std::optional<std::string> deep_link_target(std::string_view link, std::string_view app_origin);

}  // namespace kelvo::policy
