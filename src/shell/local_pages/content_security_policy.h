// Completing the configured content-security policy for one local HTML page: every nonce
// placeholder in the page becomes a fresh nonce, and the nonces and the page's inline-content
// hashes join their directive.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/local_page_table.h"

namespace kelvo::shell {

// The fixed texts that a local page carries as the nonce of its inline style and script blocks.
// Each response replaces every occurrence by a nonce of its own.
inline constexpr std::string_view style_nonce_placeholder = "__kelvo_style_nonce_value__";
inline constexpr std::string_view script_nonce_placeholder = "__kelvo_script_nonce_value__";

// Fills the buffer completely from a source of unpredictable bytes, or fails.
using RandomSource = std::function<Result<void>(std::span<std::uint8_t>)>;

struct PolicyDirective {
    std::string name;
    std::vector<std::string> sources;

    bool operator==(const PolicyDirective&) const = default;
};

// Takes a policy text apart: pieces between ";", trimmed, split at spaces; the first word names
// the directive, the others are its sources in order. Empty pieces are skipped.
std::vector<PolicyDirective> parse_policy(std::string_view text);

// "name source source; name source ...".
std::string serialize_policy(std::span<const PolicyDirective> directives);

// A nonce: 8 random bytes read as an unsigned 64-bit number (little-endian), in decimal.
Result<std::string> make_nonce(const RandomSource& random);

// The policy step for one HTML page. Replaces each placeholder occurrence in `page`, first
// "script-src" and then "style-src", and returns the header value: `policy` with each nonce and
// hash added to its directive (after "'self'", which is added when missing; a missing directive
// is appended). Fails, leaving the page half done, when the random source fails.
Result<std::string> complete_policy(std::span<const PolicyDirective> policy, std::string& page,
                                    std::span<const config::InlineHash> hashes,
                                    const RandomSource& random);

}  // namespace kelvo::shell
