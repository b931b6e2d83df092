/*
 * Builds the content-security policy of the local pages from a fixed table of four directives,
 * turns directive lists into policy text and back, and puts the resulting text into the
 * compiled-in security settings. For each directive, local_page_policy_directives fills in the
 * sources, serialize_policy joins them, and parse_policy splits text again. parse_policy gives
 * back what serialize_policy wrote when every name and source is non-empty and holds no white
 * space or ";".
 */
#include "config/security.h"

#include <algorithm>
#include <array>

namespace kelvo::config {
namespace {

// Every directive lists "'self'", then its own extra sources, then the app origin and any port of
// the loopback address over http (the engine and the development server).
struct DirectiveRule {
    std::string_view name;
    std::string_view extra_source;  // empty: none
};

constexpr std::array<DirectiveRule, 4> directive_table = {{
    {"default-src", ""},
    {"style-src", "'unsafe-inline'"},
    {"img-src", "data:"},
    {"connect-src", ""},
}};

constexpr std::string_view self_source = "'self'";
constexpr std::string_view loopback_source = "http://127.0.0.1:*";

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

}  // namespace

std::vector<PolicyDirective> local_page_policy_directives(std::string_view app_origin) {
    std::vector<PolicyDirective> directives;
    // The table order becomes the policy order, for example img-src then gives 'self', data:, the
    // app origin and the loopback source, in that order.
    for (const DirectiveRule& rule : directive_table) {
        PolicyDirective directive{std::string(rule.name), {std::string(self_source)}};
        if (!rule.extra_source.empty()) {
            directive.sources.emplace_back(rule.extra_source);
        }
        directive.sources.emplace_back(app_origin);
        directive.sources.emplace_back(loopback_source);
        directives.push_back(std::move(directive));
    }
    return directives;
}

std::string serialize_policy(const std::vector<PolicyDirective>& directives) {
    std::string text;
    for (const PolicyDirective& directive : directives) {
        if (!text.empty()) {
            text += "; ";
        }
        text += directive.name;
        for (const std::string& source : directive.sources) {
            text += ' ';
            text += source;
        }
    }
    return text;
}

std::vector<PolicyDirective> parse_policy(std::string_view text) {
    std::vector<PolicyDirective> directives;
    std::size_t start = 0;
    // The test is "<=" so that empty text and a trailing ";" still yield one final empty piece,
    // which is skipped below; after the last piece, start becomes size + 1 and the loop ends.
    while (start <= text.size()) {
        // find gives npos when no ";" follows, and min turns that into the end of the text.
        const std::size_t end = std::min(text.find(';', start), text.size());
        std::string_view piece = text.substr(start, end - start);
        while (!piece.empty() && is_ascii_space(piece.front())) {
            piece.remove_prefix(1);
        }
        while (!piece.empty() && is_ascii_space(piece.back())) {
            piece.remove_suffix(1);
        }
        PolicyDirective directive;
        std::size_t word_start = 0;
        // Words are split at single spaces only, so a tab inside a piece stays part of a word; "a
        // b" gives an empty word between the spaces, which the length test skips.
        while (word_start <= piece.size()) {
            const std::size_t space = std::min(piece.find(' ', word_start), piece.size());
            if (space > word_start) {
                std::string word(piece.substr(word_start, space - word_start));
                if (directive.name.empty()) {
                    directive.name = std::move(word);
                } else {
                    directive.sources.push_back(std::move(word));
                }
            }
            word_start = space + 1;
        }
        // A piece that was empty or all white space adds no directive, so "a b;;c" gives two
        // directives.
        if (!directive.name.empty()) {
            directives.push_back(std::move(directive));
        }
        start = end + 1;
    }
    return directives;
}

std::string local_page_policy(std::string_view app_origin) {
    return serialize_policy(local_page_policy_directives(app_origin));
}

SecuritySettings security_settings() {
    SecuritySettings settings;
    // default_app_origin makes this equal to local_page_policy() with its default argument.
    settings.content_security_policy = local_page_policy(default_app_origin);
    return settings;
}

}  // namespace kelvo::config
