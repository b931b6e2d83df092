// WHATWG URL parsing, serialization, origins and form-urlencoded parsing.
//
// Every decision the host takes about where a window may go rests on these functions, so they
// follow the URL Standard (https://url.spec.whatwg.org/) exactly: a URL this library accepts is one
// a browser accepts, with the same href and the same components.
//
// Input is UTF-8. A byte sequence that is not UTF-8 is read the way a browser reads such bytes:
// each maximal invalid subpart becomes U+FFFD before parsing. Failures are values (an empty
// optional), never exceptions, for any input of any length; parsing is linear in the input.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo::url {

// What a URL's host is. `None` is the null host (mailto:x, about:blank); `Empty` is the empty
// host of file:///x and of non-special URLs such as sc:///x.
enum class HostType { None, Domain, IPv4, IPv6, Opaque, Empty };

// An origin: a (scheme, host, port) tuple or an opaque origin.
//
// Origins are compared as values, never through their serialization: two different opaque origins
// both serialize to "null" yet are not the same origin.
class Origin {
public:
    // A new opaque origin, equal only to itself and its copies.
    static Origin opaque();
    // A tuple origin. `host` is a serialized host ("example.com", "127.0.0.1", "[::1]").
    static Origin tuple(std::string scheme, std::string host, std::optional<std::uint16_t> port);

    bool is_opaque() const { return m_opaque_id != nullptr; }
    // Empty for an opaque origin.
    const std::string& scheme() const { return m_scheme; }
    const std::string& host() const { return m_host; }
    std::optional<std::uint16_t> port() const { return m_port; }

    // The ASCII serialization: "null" for an opaque origin, else scheme "://" host [":" port].
    std::string serialize() const;

    // Same origin.
    friend bool operator==(const Origin& a, const Origin& b);

private:
    struct OpaqueId {};
    Origin() = default;

    std::shared_ptr<const OpaqueId> m_opaque_id;
    std::string m_scheme;
    std::string m_host;
    std::optional<std::uint16_t> m_port;
};

// A parsed URL: one serialized buffer (the href) plus the offsets of its components, so copying
// is one string copy and every getter is a view into the buffer.
//
// The string_views returned by the getters point into this object: they stay valid while the Url
// lives and is not assigned to.
class Url {
public:
    // The basic URL parser: `input` against an optional `base`. Empty on failure.
    static std::optional<Url> parse(std::string_view input, const Url* base = nullptr);
    // Parses `base` first; fails when either fails.
    static std::optional<Url> parse(std::string_view input, std::string_view base);

    // The serialization ("https://example.com/a?b#c").
    const std::string& href() const { return m_href; }

    // The getters a browser's URL object exposes.
    std::string_view protocol() const;  // "https:"
    std::string_view username() const;
    std::string_view password() const;
    std::string_view host() const;      // host and port: "example.com:8080"; "" for a null host
    std::string_view hostname() const;  // the serialized host alone
    std::string_view port() const;      // "" when the URL has no explicit port
    std::string_view pathname() const;
    std::string_view search() const;  // "?q" or "" (also for an empty query)
    std::string_view hash() const;    // "#f" or "" (also for an empty fragment)

    std::string_view scheme() const;  // without the ':'
    // The raw query and fragment, without '?' / '#'; empty optional when there is none.
    std::optional<std::string_view> query() const;
    std::optional<std::string_view> fragment() const;

    HostType host_type() const { return m_host_type; }
    bool has_opaque_path() const { return m_opaque_path; }
    bool is_special() const;
    // The explicit port (a port equal to the scheme's default is dropped by the parser).
    std::optional<std::uint16_t> port_number() const { return m_port; }
    // The explicit port, else the scheme's default port.
    std::optional<std::uint16_t> port_or_known_default() const;

    // A new opaque origin for schemes without a tuple origin, so two calls on such a URL give
    // origins that differ.
    Origin origin() const;

    // URL equivalence: equal serializations.
    friend bool operator==(const Url& a, const Url& b) { return a.m_href == b.m_href; }

private:
    friend class UrlBuilder;
    Url() = default;

    std::string m_href;
    // Offsets into m_href. The scheme ends at m_scheme_end (the ':'). Without a host the username,
    // password, host and port ranges are empty and sit at m_path_start.
    std::size_t m_scheme_end = 0;
    std::size_t m_username_start = 0;
    std::size_t m_username_end = 0;
    std::size_t m_password_start = 0;
    std::size_t m_password_end = 0;
    std::size_t m_host_start = 0;
    std::size_t m_host_end = 0;
    std::size_t m_port_end = 0;  // end of ":port"; equals m_host_end without a port
    std::size_t m_path_start = 0;
    std::size_t m_query_start = std::string::npos;     // the '?'
    std::size_t m_fragment_start = std::string::npos;  // the '#'
    std::optional<std::uint16_t> m_port;
    HostType m_host_type = HostType::None;
    bool m_opaque_path = false;
};

// The default port of a special scheme ("http" 80, "https" 443, "ws" 80, "wss" 443, "ftp" 21);
// empty for every other scheme, "file" included.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// A host as the host parser returns it: its kind and its serialization.
struct Host {
    HostType type = HostType::None;
    std::string serialized;
};

// The host parser. `is_opaque` selects the opaque-host parser for hosts of non-special URLs.
// Empty on failure.
std::optional<Host> parse_host(std::string_view input, bool is_opaque = false);

// The domain parser (not strict): ASCII domains are lower-cased, others go through UTS 46 ToASCII.
// Empty on failure, also for a result holding a forbidden domain code point.
std::optional<std::string> domain_to_ascii(std::string_view domain);

// The application/x-www-form-urlencoded parser: name/value pairs in order.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

// Percent-decodes bytes: each "%" followed by two hex digits becomes that byte; everything else,
// invalid escapes included, stays as it is. The result is bytes (not necessarily UTF-8).
std::string percent_decode(std::string_view input);

}  // namespace kelvo::url
