// Percent-encode sets and the small character classes the parsers share (internal to src/url).
//
// https://url.spec.whatwg.org/#percent-encoded-bytes
//
// The parsers work on UTF-8 bytes. Every set holds all code points above U+007E, so percent-
// encoding a code point's UTF-8 bytes one at a time is the same as UTF-8 percent-encoding it.
#pragma once

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace kelvo::url::detail {

// A set of bytes, as a table so that a lookup is one load.
class ByteSet {
public:
    constexpr ByteSet() = default;

    constexpr bool contains(unsigned char b) const { return m_in[b]; }
    constexpr bool contains(char c) const { return contains(static_cast<unsigned char>(c)); }

    constexpr ByteSet with(std::string_view chars) const {
        ByteSet out = *this;
        for (char c : chars) {
            out.m_in[static_cast<unsigned char>(c)] = true;
        }
        return out;
    }
    constexpr ByteSet with_range(unsigned first, unsigned last) const {
        ByteSet out = *this;
        for (unsigned b = first; b <= last; ++b) {
            out.m_in[b] = true;
        }
        return out;
    }

private:
    std::array<bool, 256> m_in{};
};

// The C0 control percent-encode set: C0 controls and every code point above U+007E (~).
inline constexpr ByteSet kC0ControlSet = ByteSet{}.with_range(0x00, 0x1F).with_range(0x7F, 0xFF);
// The fragment percent-encode set: C0 control set and space " < > `.
inline constexpr ByteSet kFragmentSet = kC0ControlSet.with(" \"<>`");
// The query percent-encode set: C0 control set and space " # < >.
inline constexpr ByteSet kQuerySet = kC0ControlSet.with(" \"#<>");
// The special-query percent-encode set: query set and '.
inline constexpr ByteSet kSpecialQuerySet = kQuerySet.with("'");
// The path percent-encode set: query set and ? ^ ` { }.
inline constexpr ByteSet kPathSet = kQuerySet.with("?^`{}");
// The userinfo percent-encode set: path set and / : ; = @ [ \ ] |.
inline constexpr ByteSet kUserinfoSet = kPathSet.with("/:;=@[\\]|");

// A forbidden host code point.
inline constexpr ByteSet kForbiddenHost =
    ByteSet{}.with(std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17));
// A forbidden domain code point: forbidden host code points, C0 controls, % and DEL.
inline constexpr ByteSet kForbiddenDomain = kForbiddenHost.with_range(0x00, 0x1F).with("%\x7F");

constexpr bool is_ascii_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}
constexpr bool is_ascii_hex_digit(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}
constexpr unsigned hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<unsigned>(c - '0');
    }
    return static_cast<unsigned>(ascii_lower(c) - 'a' + 10);
}

// Appends byte `c`, percent-encoded when it is in `set`.
inline void append_encoded(std::string& out, char c, const ByteSet& set) {
    if (!set.contains(c)) {
        out.push_back(c);
        return;
    }
    constexpr char kHex[] = "0123456789ABCDEF";
    const auto b = static_cast<unsigned char>(c);
    const char escaped[3] = {'%', kHex[b >> 4], kHex[b & 0xF]};
    out.append(escaped, 3);
}

// Appends `bytes`, each byte in `set` percent-encoded. The output grows once, to its final size
// (or geometrically), so long runs cost no repeated copying.
inline void append_encoded(std::string& out, std::string_view bytes, const ByteSet& set) {
    std::size_t escaped = 0;
    for (char c : bytes) {
        escaped += set.contains(c) ? 1 : 0;
    }
    if (escaped == 0) {
        out.append(bytes);
        return;
    }
    const std::size_t needed = out.size() + bytes.size() + 2 * escaped;
    if (needed > out.capacity()) {
        out.reserve(std::max(needed, 2 * out.capacity()));
    }
    constexpr char kHex[] = "0123456789ABCDEF";
    std::size_t at = out.size();
    out.resize(needed);
    char* data = out.data();
    for (char c : bytes) {
        if (set.contains(c)) {
            const auto b = static_cast<unsigned char>(c);
            data[at] = '%';
            data[at + 1] = kHex[b >> 4];
            data[at + 2] = kHex[b & 0xF];
            at += 3;
        } else {
            data[at++] = c;
        }
    }
}

}  // namespace kelvo::url::detail
