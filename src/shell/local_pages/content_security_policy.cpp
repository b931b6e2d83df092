/*
 * Replaces each nonce placeholder of one HTML page with a fresh random nonce. It then adds those
 * nonces, and the page's inline hashes of the matching kind, to a copy of the configured policy
 * and serializes the result. Every script placeholder is handled before any style one, and each
 * kind changes only its own directive.
 */
#include "shell/local_pages/content_security_policy.h"

#include <algorithm>
#include <array>

namespace kelvo::shell {

namespace {

struct DirectiveKind {
    std::string_view name;
    std::string_view placeholder;
    config::InlineKind kind;
};

// Script first, then style: the order in which the placeholders are replaced.
constexpr std::array<DirectiveKind, 2> k_nonce_directives{{
    {"script-src", config::script_nonce_placeholder, config::InlineKind::Script},
    {"style-src", config::style_nonce_placeholder, config::InlineKind::Style},
}};

}  // namespace

Result<std::string> make_nonce(const RandomSource& random) {
    std::array<std::uint8_t, 8> bytes{};
    if (Result<void> filled = random(bytes); !filled) {
        return fail("no random bytes for a nonce: " + filled.error());
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    }
    // The bytes are read little-endian: a first byte of 1 with the rest 0 gives "1", and a second
    // byte of 1 gives "256".
    return std::to_string(value);
}

Result<std::string> complete_policy(const std::vector<config::PolicyDirective>& policy,
                                    std::string& page, std::span<const config::InlineHash> hashes,
                                    const RandomSource& random) {
    // A copy, so the configured policy is the same for every page.
    std::vector<config::PolicyDirective> directives = policy;
    for (const DirectiveKind& kind : k_nonce_directives) {
        std::vector<std::string> added;
        for (std::size_t at = page.find(kind.placeholder); at != std::string::npos;
             at = page.find(kind.placeholder, at)) {
            Result<std::string> nonce = make_nonce(random);
            if (!nonce) {
                return fail(nonce.error());
            }
            page.replace(at, kind.placeholder.size(), *nonce);
            // The search resumes after the inserted nonce. Each occurrence gets its own nonce, so
            // two script placeholders add 'nonce-A' and 'nonce-B'.
            at += nonce->size();
            added.push_back("'nonce-" + *nonce + "'");
        }
        for (const config::InlineHash& hash : hashes) {
            if (hash.kind == kind.kind) {
                added.emplace_back(hash.source);
            }
        }
        // With no placeholder and no hash of this kind, the directive stays as configured and gets
        // no added 'self'.
        if (added.empty()) {
            continue;
        }
        auto it =
            std::find_if(directives.begin(), directives.end(),
                         [&](const config::PolicyDirective& d) { return d.name == kind.name; });
        if (it == directives.end()) {
            directives.push_back(config::PolicyDirective{std::string(kind.name), {}});
            // Taken again after push_back, which may move the elements.
            it = directives.end() - 1;
        }
        if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end()) {
            it->sources.emplace_back("'self'");
        }
        it->sources.insert(it->sources.end(), std::make_move_iterator(added.begin()),
                           std::make_move_iterator(added.end()));
    }
    return config::serialize_policy(directives);
}

}  // namespace kelvo::shell
