#include "shell/local_pages/content_security_policy.h"

#include <algorithm>
#include <array>

namespace kelvo::shell {

namespace {

constexpr std::string_view k_ascii_white_space = " \t\n\f\r";

std::string_view trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(k_ascii_white_space);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(k_ascii_white_space) - first + 1);
}

std::vector<std::string> split_words(std::string_view piece) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start <= piece.size()) {
        const std::size_t end = std::min(piece.find(' ', start), piece.size());
        if (end > start) {
            words.emplace_back(piece.substr(start, end - start));
        }
        start = end + 1;
    }
    return words;
}

struct DirectiveKind {
    std::string_view name;
    std::string_view placeholder;
    config::InlineKind kind;
};

// Script first, then style: the order in which the placeholders are replaced.
constexpr std::array<DirectiveKind, 2> k_nonce_directives{{
    {"script-src", script_nonce_placeholder, config::InlineKind::Script},
    {"style-src", style_nonce_placeholder, config::InlineKind::Style},
}};

}  // namespace

std::vector<PolicyDirective> parse_policy(std::string_view text) {
    std::vector<PolicyDirective> directives;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(';', start), text.size());
        std::vector<std::string> words = split_words(trim(text.substr(start, end - start)));
        if (!words.empty()) {
            PolicyDirective directive;
            directive.name = std::move(words.front());
            directive.sources.assign(std::make_move_iterator(words.begin() + 1),
                                     std::make_move_iterator(words.end()));
            directives.push_back(std::move(directive));
        }
        start = end + 1;
    }
    return directives;
}

std::string serialize_policy(std::span<const PolicyDirective> directives) {
    std::string out;
    for (const PolicyDirective& directive : directives) {
        if (!out.empty()) {
            out += "; ";
        }
        out += directive.name;
        for (const std::string& source : directive.sources) {
            out += ' ';
            out += source;
        }
    }
    return out;
}

Result<std::string> make_nonce(const RandomSource& random) {
    std::array<std::uint8_t, 8> bytes{};
    if (Result<void> filled = random(bytes); !filled) {
        return fail("no random bytes for a nonce: " + filled.error());
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    }
    return std::to_string(value);
}

Result<std::string> complete_policy(std::span<const PolicyDirective> policy, std::string& page,
                                    std::span<const config::InlineHash> hashes,
                                    const RandomSource& random) {
    std::vector<PolicyDirective> directives(policy.begin(), policy.end());
    for (const DirectiveKind& kind : k_nonce_directives) {
        std::vector<std::string> added;
        for (std::size_t at = page.find(kind.placeholder); at != std::string::npos;
             at = page.find(kind.placeholder, at)) {
            Result<std::string> nonce = make_nonce(random);
            if (!nonce) {
                return fail(nonce.error());
            }
            page.replace(at, kind.placeholder.size(), *nonce);
            at += nonce->size();
            added.push_back("'nonce-" + *nonce + "'");
        }
        for (const config::InlineHash& hash : hashes) {
            if (hash.kind == kind.kind) {
                added.emplace_back(hash.source);
            }
        }
        if (added.empty()) {
            continue;
        }
        auto it = std::find_if(directives.begin(), directives.end(),
                               [&](const PolicyDirective& d) { return d.name == kind.name; });
        if (it == directives.end()) {
            directives.push_back(PolicyDirective{std::string(kind.name), {}});
            it = directives.end() - 1;
        }
        if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end()) {
            it->sources.emplace_back("'self'");
        }
        it->sources.insert(it->sources.end(), std::make_move_iterator(added.begin()),
                           std::make_move_iterator(added.end()));
    }
    return serialize_policy(directives);
}

}  // namespace kelvo::shell
