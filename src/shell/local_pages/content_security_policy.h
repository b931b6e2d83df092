// Completing the configured content-security policy for one local HTML page: every nonce
// placeholder in the page (`config::style_nonce_placeholder`, `config::script_nonce_placeholder`)
// becomes a fresh nonce, and the nonces and the page's inline-content hashes join their directive.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "config/constants.h"
#include "config/local_page_table.h"
#include "config/security.h"

namespace kelvo::shell {

// Fills the buffer completely from a source of unpredictable bytes, or fails.
using RandomSource = std::function<Result<void>(std::span<std::uint8_t>)>;

// A nonce: 8 random bytes read as an unsigned 64-bit number (little-endian), in decimal.
Result<std::string> make_nonce(const RandomSource& random);

// The policy step for one HTML page. Replaces each placeholder occurrence in `page`, first
// "script-src" and then "style-src", and returns the header value: `policy` with each nonce and
// hash added to its directive (after "'self'", which is added when missing; a missing directive
// is appended). Fails, leaving the page half done, when the random source fails.
Result<std::string> complete_policy(const std::vector<config::PolicyDirective>& policy,
                                    std::string& page, std::span<const config::InlineHash> hashes,
                                    const RandomSource& random);

}  // namespace kelvo::shell
