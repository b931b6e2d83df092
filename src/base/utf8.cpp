/*
 * Decodes UTF-8 one scalar value at a time and builds the other helpers on that step.
 * `next_scalar` checks the lead byte and narrows the allowed range of the second byte to refuse
 * overlong forms, surrogates and values past U+10FFFF. On failure it stops at the first byte that
 * does not fit. `is_valid`, `decode_lossy` and `trim_white_space` loop over it, and `append`
 * encodes in the other direction.
 */
#include "base/utf8.h"

namespace kelvo::utf8 {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_continuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

}  // namespace

bool next_scalar(std::string_view bytes, std::size_t& pos, char32_t& out) {
    // Precondition: `pos < bytes.size()`; each caller here loops only while that holds.
    const auto lead = static_cast<unsigned char>(bytes[pos]);
    if (lead < 0x80) {
        out = lead;
        ++pos;
        return true;
    }
    std::size_t needed = 0;
    char32_t value = 0;
    // The allowed range of the second byte depends on the lead byte (Unicode Table 3-7).
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // Leads 0x80–0xC1 and 0xF5–0xFF reach the final branch: continuation bytes, the overlong
    // two-byte leads C0 and C1, and leads past the Unicode range each fail after consuming one
    // byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        value = lead & 0x0F;
        if (lead == 0xE0) {
            low = 0xA0;
        } else if (lead == 0xED) {
            high = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        value = lead & 0x07;
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;
        }
    } else {
        ++pos;
        return false;
    }
    std::size_t i = pos + 1;
    for (std::size_t k = 0; k < needed; ++k, ++i) {
        if (i >= bytes.size()) {
            // A sequence cut off by the end of input leaves `pos` at the end, so the whole
            // truncated tail counts as one failure.
            pos = i;
            return false;
        }
        const auto b = static_cast<unsigned char>(bytes[i]);
        const bool in_range = k == 0 ? (b >= low && b <= high) : is_continuation(b);
        if (!in_range) {
            // `pos` stays on the offending byte without consuming it, so the next call starts a
            // new sequence there: for E0 80, the first call stops at index 1, then the lone 80
            // fails on its own, giving two failures.
            pos = i;
            return false;
        }
        // Six payload bits per byte: E2 82 AC starts from 0x2, becomes 0x82, then 0x20AC.
        value = (value << 6) | (b & 0x3F);
    }
    pos = i;
    out = value;
    return true;
}

bool is_valid(std::string_view bytes) {
    std::size_t pos = 0;
    char32_t c = 0;
    while (pos < bytes.size()) {
        if (!next_scalar(bytes, pos, c)) {
            return false;
        }
    }
    return true;
}

void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string decode_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t start = pos;
        char32_t c = 0;
        if (next_scalar(bytes, pos, c)) {
            // Valid sequences are copied as their original bytes, not re-encoded.
            out.append(bytes.substr(start, pos - start));
        } else {
            // One U+FFFD per failed call, that is, per maximal invalid subpart.
            append(out, kReplacement);
        }
    }
    return out;
}

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    // Leading.
    while (begin < end) {
        std::size_t next = begin;
        char32_t c = 0;
        if (!next_scalar(text, next, c) || !is_white_space(c)) {
            break;
        }
        begin = next;
    }
    // Trailing: step back to the start of the last scalar value.
    while (end > begin) {
        std::size_t start = end - 1;
        // Walks back over continuation bytes, never past `begin`, to the lead byte of the last
        // scalar value.
        while (start > begin && is_continuation(static_cast<unsigned char>(text[start]))) {
            --start;
        }
        std::size_t next = start;
        char32_t c = 0;
        // `next != end` stops trimming when the back-step did not land on the start of exactly the
        // last scalar value.
        if (!next_scalar(text, next, c) || next != end || !is_white_space(c)) {
            break;
        }
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace kelvo::utf8
