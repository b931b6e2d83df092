#include "shell/local_pages/media_type.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvo::shell {
namespace {

TEST(MediaType, BodyFirstThenTheRequestedNamesEnding) {
    using namespace std::string_literals;
    struct Case {
        std::string_view name;
        std::string body;
        std::string_view type;
    };
    const Case cases[] = {
        // HTML openings, after white space, in any letter case; each ends at a space or ">".
        {"starting.html", "<!DOCTYPE html><html>", "text/html"},
        {"tokens.css", "\n\t <!doctype HTML>", "text/html"},
        {"x.css", "<P>text</p>", "text/html"},
        {"x.css", "<!-- note -->", "text/html"},
        {"x.txt", "<pre>text</pre>", "text/plain"},  // "<p" must end at a space or ">"
        {"x.css", "<htmlish>", "text/css"},
        // Formats known by their leading bytes win over the name.
        {"picture.html", "\x89PNG\r\n\x1a\n...", "image/png"},
        {"x.css", "GIF89a...", "image/gif"},
        {"x", "RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
        {"x.html", "%PDF-1.7", "application/pdf"},
        {"x", "wOF2....", "font/woff2"},
        {"x", "\0asm\1\0\0\0"s, "application/wasm"},
        // A name ending in ".svg" is not looked into.
        {"logo.svg", "<?xml version=\"1.0\"?><svg/>", "image/svg+xml"},
        {"logo.SVG", "<html>", "image/svg+xml"},
        {"logo.xml", "<?xml version=\"1.0\"?>", "text/xml"},
        // Otherwise the ending decides; an ending without a type of its own is HTML.
        {"tokens.css", "/* tokens */ :root{}", "text/css"},
        {"STYLE.CSS", ":root{}", "text/css"},
        {"notice-ar.md", "# heading", "text/html"},
        {"starting", "plain", "text/html"},
        {"app.js", "let x = 1;", "text/javascript"},
        {"data.json", "{}", "application/json"},
        {"archive.tar.gz", "", "text/html"},
        {"index.html", "", "text/html"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + c.body);
        EXPECT_EQ(media_type_for(c.name, c.body), c.type);
    }
}

}  // namespace
}  // namespace kelvo::shell
