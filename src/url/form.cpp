// Percent-decoding and the application/x-www-form-urlencoded parser.
#include "base/utf8.h"
#include "url/encode.h"
#include "url/url.h"

namespace kelvo::url {

namespace {

using detail::hex_value;
using detail::is_ascii_hex_digit;

// Percent-decodes `input` onto `output`, turning '+' into a space first when `plus_as_space`.
void append_percent_decoded(std::string& output, std::string_view input, bool plus_as_space) {
    // https://url.spec.whatwg.org/#percent-decode
    for (std::size_t i = 0; i < input.size(); ++i) {
        const char byte = input[i];
        // 2.1. If byte is not 0x25 (%), then append byte to output.
        // 2.2. Otherwise, if the next two bytes are not ASCII hex digits, append byte to output.
        if (byte != '%' || input.size() - i < 3 || !is_ascii_hex_digit(input[i + 1]) ||
            !is_ascii_hex_digit(input[i + 2])) {
            output.push_back(plus_as_space && byte == '+' ? ' ' : byte);
            continue;
        }
        // 2.3. Otherwise, append the byte the two hex digits give and skip them.
        output.push_back(static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2])));
        i += 2;
    }
}

// UTF-8 decode without BOM: invalid sequences become U+FFFD.
std::string decode_utf8(std::string bytes) {
    return utf8::is_valid(bytes) ? std::move(bytes) : utf8::decode_lossy(bytes);
}

}  // namespace

std::string percent_decode(std::string_view input) {
    std::string output;
    output.reserve(input.size());
    append_percent_decoded(output, input, false);
    return output;
}

// https://url.spec.whatwg.org/#concept-urlencoded-parser
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
    // 2. Let output be an initially empty list of name-value tuples.
    std::vector<std::pair<std::string, std::string>> output;
    // 1. Let sequences be the result of splitting input on 0x26 (&).
    // 3. For each byte sequence bytes in sequences:
    std::size_t start = 0;
    while (start <= input.size()) {
        std::size_t end = input.find('&', start);
        if (end == std::string_view::npos) {
            end = input.size();
        }
        const std::string_view bytes = input.substr(start, end - start);
        start = end + 1;
        // 3.1. If bytes is the empty byte sequence, then continue.
        if (bytes.empty()) {
            continue;
        }
        // 3.2. If bytes contains a 0x3D (=), then let name be the bytes before the first 0x3D (=)
        //      and value the bytes after it.
        // 3.3. Otherwise, let name have the value of bytes and let value be empty.
        const std::size_t equals = bytes.find('=');
        const std::string_view name = bytes.substr(0, equals);
        const std::string_view value =
            equals == std::string_view::npos ? std::string_view{} : bytes.substr(equals + 1);
        // 3.4. Replace any 0x2B (+) in name and value with 0x20 (SP).
        // 3.5. Let nameString and valueString be the result of running UTF-8 decode without BOM
        //      on the percent-decoding of name and value, respectively.
        std::string name_bytes;
        std::string value_bytes;
        append_percent_decoded(name_bytes, name, true);
        append_percent_decoded(value_bytes, value, true);
        // 3.6. Append (nameString, valueString) to output.
        output.emplace_back(decode_utf8(std::move(name_bytes)),
                            decode_utf8(std::move(value_bytes)));
    }
    // 4. Return output.
    return output;
}

}  // namespace kelvo::url
