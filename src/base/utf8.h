// Small UTF-8 helpers shared by the layers above.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvo::utf8 {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool is_valid(std::string_view bytes);

// Decodes `bytes`, replacing each maximal invalid subpart with U+FFFD (the WHATWG and Unicode
// "substitution of maximal subparts" practice). The result is always valid UTF-8.
std::string decode_lossy(std::string_view bytes);

// Decodes one scalar value starting at `bytes[pos]`. On success stores it in `out`, advances `pos`
// past it and returns true. On an invalid sequence advances `pos` past the maximal invalid subpart
// (at least one byte) and returns false.
bool next_scalar(std::string_view bytes, std::size_t& pos, char32_t& out);

// Appends the UTF-8 form of scalar value `c` (which must not be a surrogate) to `out`.
void append(std::string& out, char32_t c);

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` without leading and trailing White_Space characters. `text` must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

}  // namespace kelvo::utf8
