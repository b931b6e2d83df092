// libFuzzer harness for the URL library: parses, serializes and parses again.
//
// The first byte picks a base URL (or none); the rest is the input. Every URL that parses must
// serialize to ASCII, parse back to the same href, and have getters that put the href together
// again; every host that parses must parse back to itself. A violation aborts with the details.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "url/url.h"

namespace {

using kelvo::url::HostType;
using kelvo::url::Url;

[[noreturn]] void fail(const char* what, std::string_view input, std::string_view detail) {
    std::fprintf(stderr, "url_fuzz: %s\n  input: %.*s\n  detail: %.*s\n", what,
                 static_cast<int>(input.size()), input.data(), static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

// The href rebuilt from the getters and the raw components.
std::string reassemble(const Url& url) {
    std::string out(url.protocol());
    if (url.host_type() != HostType::None) {
        out += "//";
        out += url.username();
        if (!url.password().empty()) {
            out += ':';
            out += url.password();
        }
        if (!url.username().empty() || !url.password().empty()) {
            out += '@';
        }
        out += url.host();
    } else if (!url.has_opaque_path() && url.pathname().substr(0, 2) == "//") {
        out += "/.";
    }
    out += url.pathname();
    if (const auto query = url.query()) {
        out += '?';
        out += *query;
    }
    if (const auto fragment = url.fragment()) {
        out += '#';
        out += *fragment;
    }
    return out;
}

void check_url(const Url& url, std::string_view input) {
    const std::string& href = url.href();
    for (char c : href) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            fail("href is not ASCII", input, href);
        }
    }
    if (reassemble(url) != href) {
        fail("getters do not add up to the href", input, href);
    }
    const auto again = Url::parse(href);
    if (!again) {
        fail("href does not parse again", input, href);
    }
    if (again->href() != href) {
        fail("href changes when parsed again", input, again->href());
    }
    (void)url.origin().serialize();
    (void)url.port_or_known_default();
    if (const auto query = url.query()) {
        (void)kelvo::url::parse_form_urlencoded(*query);
    }
}

void check_host(std::string_view input, bool opaque) {
    const auto host = kelvo::url::parse_host(input, opaque);
    if (!host) {
        return;
    }
    const auto again = kelvo::url::parse_host(host->serialized, opaque);
    if (!again || again->serialized != host->serialized || again->type != host->type) {
        fail("host changes when parsed again", input, host->serialized);
    }
}

const char* const kBases[] = {
    nullptr,
    "https://user:pw@example.com:8080/a/b/c?q=1#f",
    "file:///C:/dir/file.txt",
    "sc://host/p/q?x",
    "sc:opaque?x#y",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const char* base_text = kBases[data[0] % (sizeof(kBases) / sizeof(kBases[0]))];
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

    const auto url = base_text == nullptr ? Url::parse(input) : Url::parse(input, base_text);
    if (url) {
        check_url(*url, input);
    }
    check_host(input, false);
    check_host(input, true);
    (void)kelvo::url::parse_form_urlencoded(input);
    (void)kelvo::url::percent_decode(input);
    return 0;
}
