#include "usv_json.h"

namespace kelvo::tools {

namespace {

// The code unit of the \uXXXX escape at `pos` (which points at the backslash), or -1 when there
// is none there.
long escaped_unit(std::string_view json, std::size_t pos) {
    if (pos + 6 > json.size() || json[pos] != '\\' || json[pos + 1] != 'u') {
        return -1;
    }
    long value = 0;
    for (std::size_t i = pos + 2; i < pos + 6; ++i) {
        const char c = json[i];
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return -1;
        }
        value = value * 16 + digit;
    }
    return value;
}

bool is_high(long unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low(long unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

std::string replace_lone_surrogates(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    std::size_t i = 0;
    while (i < json.size()) {
        if (json[i] != '\\' || i + 1 >= json.size()) {
            out.push_back(json[i++]);
            continue;
        }
        const long unit = escaped_unit(json, i);
        if (is_high(unit) && is_low(escaped_unit(json, i + 6))) {
            out.append(json.substr(i, 12));
            i += 12;
        } else if (is_high(unit) || is_low(unit)) {
            out.append("\\uFFFD");
            i += 6;
        } else {
            // Any other escape, copied whole so that an escaped backslash is not read again.
            const std::size_t length = unit >= 0 ? 6 : 2;
            out.append(json.substr(i, length));
            i += length;
        }
    }
    return out;
}

}  // namespace kelvo::tools
