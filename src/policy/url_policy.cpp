#include "policy/url_policy.h"

#include <algorithm>

#include "base/utf8.h"

namespace kelvo::policy {

namespace {

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only A-Z fold: hosts of special URLs are lower-cased by the parser already, and opaque hosts
// keep their case, so a wider folding would match hosts the parser tells apart.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

// An empty host (file:///x, sc:///x) names no machine, so it counts as no host at all.
bool has_host(const url::Url& url) {
    return url.host_type() != url::HostType::None && url.host_type() != url::HostType::Empty;
}

bool same_origin_parsed(const url::Url& url, const url::Url& origin) {
    if (!has_host(url)) {
        return false;
    }
    if (url.scheme() != origin.scheme()) {
        return false;
    }
    if (!has_host(origin)) {
        return false;
    }
    if (!ascii_equal_ignoring_case(url.hostname(), origin.hostname())) {
        return false;
    }
    return url.port_or_known_default() == origin.port_or_known_default();
}

bool same_origin_opt(const url::Url& url, std::optional<std::string_view> origin) {
    return origin && same_origin(url, *origin);
}

bool is_ascii_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The C0 controls, DEL and the C1 controls (tab, line feed and carriage return among them). Text
// that is not UTF-8 is refused as a whole: its bytes could be read as anything.
bool holds_control_or_invalid(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t c = 0;
        if (!utf8::next_scalar(text, pos, c)) {
            return true;
        }
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            return true;
        }
    }
    return false;
}

// The rules after the origin tests. `on_own_origin`: the URL is on the local-page origin, the app
// origin or the engine origin. Those come before every scheme rule, because the engine's origin
// is a loopback one.
NavigationClass classify_parsed(const url::Url& url, bool on_own_origin) {
    if (on_own_origin) {
        return NavigationClass::InApp;
    }
    const std::string_view scheme = url.scheme();
    if (scheme == "http" || scheme == "https") {
        if (!has_host(url) || is_loopback_host(url.hostname())) {
            return NavigationClass::Blocked;
        }
        return NavigationClass::External;
    }
    if (scheme == "mailto") {
        return NavigationClass::External;
    }
    if (scheme == "x-apple.systempreferences") {
        return url.href() == kSystemPreferencesUrl ? NavigationClass::External
                                                   : NavigationClass::Blocked;
    }
    return NavigationClass::Blocked;
}

}  // namespace

bool same_origin(const url::Url& url, std::string_view origin) {
    // A URL without a host matches nothing, so the origin need not be parsed for it.
    if (!has_host(url)) {
        return false;
    }
    const auto parsed = url::Url::parse(origin);
    return parsed && same_origin_parsed(url, *parsed);
}

bool same_origin_str(std::string_view url, std::string_view origin) {
    const auto parsed = url::Url::parse(url);
    return parsed && same_origin(*parsed, origin);
}

bool matches_allowed_origins(std::string_view url, std::string_view first,
                             std::optional<std::string_view> second) {
    const auto parsed = url::Url::parse(url);
    return parsed && (same_origin(*parsed, first) || same_origin_opt(*parsed, second));
}

bool is_loopback_host(std::string_view host) {
    std::string folded(host);
    std::transform(folded.begin(), folded.end(), folded.begin(), ascii_lower);
    // ".localhost" itself counts too, as does every name under it.
    if (folded == "localhost" || folded.ends_with(".localhost")) {
        return true;
    }
    if (folded == "::1" || folded == "[::1]") {
        return true;
    }
    // Four dotted groups of 1 to 3 digits, the first exactly 127; the groups are not range-checked.
    std::string_view rest = folded;
    for (int piece = 0; piece < 4; ++piece) {
        const std::size_t dot = rest.find('.');
        const bool last = piece == 3;
        if (last != (dot == std::string_view::npos)) {
            return false;
        }
        const std::string_view group = rest.substr(0, dot);
        if (group.empty() || group.size() > 3 || !is_ascii_digits(group)) {
            return false;
        }
        if (piece == 0 && group != "127") {
            return false;
        }
        rest = last ? std::string_view() : rest.substr(dot + 1);
    }
    return true;
}

NavigationClass classify_navigation(std::string_view url, std::string_view app_origin,
                                    std::optional<std::string_view> scanner_origin,
                                    std::string_view local_page_origin) {
    const auto parsed = url::Url::parse(url);
    if (!parsed) {
        return NavigationClass::Blocked;
    }
    return classify_parsed(*parsed, same_origin(*parsed, local_page_origin) ||
                                        same_origin(*parsed, app_origin) ||
                                        same_origin_opt(*parsed, scanner_origin));
}

NavigationOrigins::NavigationOrigins(std::string_view app_origin,
                                     std::optional<std::string_view> scanner_origin,
                                     std::string_view local_page_origin)
    : m_local(url::Url::parse(local_page_origin)), m_app(url::Url::parse(app_origin)) {
    if (scanner_origin) {
        m_scanner = url::Url::parse(*scanner_origin);
    }
}

NavigationClass NavigationOrigins::classify(std::string_view url) const {
    const auto parsed = url::Url::parse(url);
    if (!parsed) {
        return NavigationClass::Blocked;
    }
    const auto on = [&](const std::optional<url::Url>& origin) {
        return origin && same_origin_parsed(*parsed, *origin);
    };
    return classify_parsed(*parsed, on(m_local) || on(m_app) || on(m_scanner));
}

std::optional<std::string> resolve_app_path(std::string_view base, std::string_view path) {
    if (path.empty() || path.size() > kMaxAppPathBytes) {
        return std::nullopt;
    }
    if (path.front() != '/' || path.starts_with("//")) {
        return std::nullopt;
    }
    if (path.find('\\') != std::string_view::npos || holds_control_or_invalid(path)) {
        return std::nullopt;
    }
    const auto base_url = url::Url::parse(base);
    if (!base_url) {
        return std::nullopt;
    }
    const auto joined = url::Url::parse(path, &*base_url);
    if (!joined || !same_origin_parsed(*joined, *base_url)) {
        return std::nullopt;
    }
    return joined->href();
}

std::vector<std::string> path_query_values(std::string_view query) {
    std::vector<std::string> values;
    for (auto& [name, value] : url::parse_form_urlencoded(query)) {
        if (name == "path") {
            values.push_back(std::move(value));
        }
    }
    return values;
}

std::optional<std::string> deep_link_target(std::string_view link, std::string_view app_origin) {
    const auto parsed = url::Url::parse(link);
    if (!parsed || parsed->scheme() != "kelvo") {
        return std::nullopt;
    }
    // The host of a non-special scheme keeps its case: OPEN is not "open".
    if (!has_host(*parsed) || parsed->hostname() != "open") {
        return std::nullopt;
    }
    if (!parsed->pathname().empty() && parsed->pathname() != "/") {
        return std::nullopt;
    }
    const auto values = path_query_values(parsed->query().value_or(std::string_view()));
    if (values.size() != 1) {
        return std::nullopt;
    }
    return resolve_app_path(app_origin, values.front());
}

}  // namespace kelvo::policy
