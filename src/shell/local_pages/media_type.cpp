/*
 * Picks a response's media type. It first sniffs the body's leading bytes against fixed signatures
 * and common HTML openings, then falls back to the requested name's ending, with "text/html" as
 * the last default. Names ending in "svg" skip the sniffing, and every comparison with an ending
 * ignores ASCII case.
 */
#include "shell/local_pages/media_type.h"

#include <algorithm>
#include <array>

namespace kelvo::shell {

namespace {

// The table is scanned in order, and the first prefix the body starts with wins. Entries that
// contain a zero byte pass their length of 4 explicitly, because the one-argument string_view
// constructor stops at the first zero. The wasm entry splits its literal so the hex escape does
// not take in the letter after it.
struct Signature {
    std::string_view prefix;
    std::string_view type;
};

// Formats told apart by fixed leading bytes.
constexpr std::array<Signature, 16> k_signatures{{
    {"\x89PNG\r\n\x1a\n", "image/png"},
    {"\xff\xd8\xff", "image/jpeg"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {"BM", "image/bmp"},
    {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
    {"%PDF-", "application/pdf"},
    {"wOFF", "font/woff"},
    {"wOF2", "font/woff2"},
    {"OTTO", "font/otf"},
    {std::string_view("\x00\x01\x00\x00", 4), "font/ttf"},
    {std::string_view("\x00"
                      "asm",
                      4),
     "application/wasm"},
    {"PK\x03\x04", "application/zip"},
    {"\x1f\x8b\x08", "application/gzip"},
    {"OggS", "audio/ogg"},
    {"<?xml", "text/xml"},
}};

// Openings of an HTML document; each must be followed by a space or ">".
constexpr std::array<std::string_view, 17> k_html_openings{
    "<!doctype html", "<html", "<head",  "<script", "<iframe", "<h1",   "<div", "<font",
    "<table",         "<a",    "<style", "<title",  "<b",      "<body", "<br",  "<p",
    "<!--",
};

struct Ending {
    std::string_view ending;
    std::string_view type;
};

// Looked up with the text after the name's last dot; an empty or unlisted ending matches no entry.
constexpr std::array<Ending, 17> k_endings{{
    {"css", "text/css"},
    {"html", "text/html"},
    {"htm", "text/html"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"json", "application/json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"wasm", "application/wasm"},
    {"txt", "text/plain"},
}};

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

bool is_html_white_space(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool starts_like_html(std::string_view body) {
    const auto first = std::find_if_not(body.begin(), body.end(), is_html_white_space);
    body.remove_prefix(static_cast<std::size_t>(first - body.begin()));
    for (std::string_view opening : k_html_openings) {
        // The opening must be followed by one more character, either a space or ">". So "  <HTML>"
        // matches "<html", "<abbr>" does not match "<a", and "<html\n" matches nothing.
        if (body.size() > opening.size() &&
            equal_ignoring_case(body.substr(0, opening.size()), opening) &&
            (body[opening.size()] == ' ' || body[opening.size()] == '>')) {
            return true;
        }
    }
    return false;
}

std::string_view sniff(std::string_view body) {
    // Checked before the table because the four bytes between "RIFF" and "WEBP" are not compared;
    // the body needs at least 12 bytes.
    if (body.size() >= 12 && body.substr(0, 4) == "RIFF" && body.substr(8, 4) == "WEBP") {
        return "image/webp";
    }
    for (const Signature& signature : k_signatures) {
        if (body.starts_with(signature.prefix)) {
            return signature.type;
        }
    }
    return starts_like_html(body) ? "text/html" : std::string_view{};
}

std::string_view ending_of(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    // "archive.tar.gz" gives "gz", and a name with no dot gives an empty ending.
    return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

}  // namespace

std::string_view media_type_for(std::string_view requested_name, std::string_view body) {
    const std::string_view ending = ending_of(requested_name);
    // An SVG body may begin with "<?xml", which the signatures would call "text/xml". Skipping the
    // sniff lets the "svg" ending give "image/svg+xml".
    if (!equal_ignoring_case(ending, "svg")) {
        if (std::string_view sniffed = sniff(body); !sniffed.empty()) {
            return sniffed;
        }
    }
    for (const Ending& rule : k_endings) {
        if (equal_ignoring_case(ending, rule.ending)) {
            return rule.type;
        }
    }
    return "text/html";
}

}  // namespace kelvo::shell
