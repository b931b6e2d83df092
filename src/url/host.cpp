// The host parser and serializer.
// https://url.spec.whatwg.org/#hosts-(domains-and-ip-addresses)
#include <algorithm>
#include <array>
#include <cstdint>

#include "base/utf8.h"
#include "url/encode.h"
#include "url/idna.h"
#include "url/url.h"

namespace kelvo::url {

namespace {

using detail::append_encoded;
using detail::ascii_lower;
using detail::hex_value;
using detail::is_ascii_digit;
using detail::is_ascii_hex_digit;

using Ipv6Address = std::array<std::uint16_t, 8>;

// Above every valid IPv4 number; an IPv4 number parser result that has overflowed is clamped here
// so the range checks fail it.
constexpr std::uint64_t kIpv4Overflow = std::uint64_t{1} << 40;

// https://url.spec.whatwg.org/#ipv4-number-parser
// NOTE: returns the number alone; the validation-error flag of the Standard's result has no use
// here, as no validation errors are reported.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    // 1. If input is the empty string, then return failure.
    if (input.empty()) {
        return std::nullopt;
    }
    // 3. Let R be 10.
    unsigned radix = 10;
    // 4. If input contains at least two code points and the first two code points are either "0X"
    //    or "0x", then remove the first two code points from input and set R to 16.
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    }
    // 5. Otherwise, if input contains at least two code points and the first code point is U+0030
    //    (0), then remove the first code point from input and set R to 8.
    else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    // 6. If input is the empty string, then return (0, true).
    if (input.empty()) {
        return 0;
    }
    // 7. If input contains a code point that is not a radix-R digit, then return failure.
    // 8. Let output be the mathematical integer value that is represented by input in radix-R
    //    notation.
    std::uint64_t output = 0;
    for (char c : input) {
        const bool digit =
            radix == 16 ? is_ascii_hex_digit(c) : (c >= '0' && c < static_cast<char>('0' + radix));
        if (!digit) {
            return std::nullopt;
        }
        if (output < kIpv4Overflow) {
            output = output * radix + hex_value(c);
        }
    }
    return std::min(output, kIpv4Overflow);
}

// https://url.spec.whatwg.org/#ends-in-a-number-checker
bool ends_in_a_number(std::string_view input) {
    // 2. Let parts be the result of strictly splitting input on U+002E (.).
    // 3. If the last item in parts is the empty string, then remove the last item from parts.
    if (!input.empty() && input.back() == '.') {
        input.remove_suffix(1);
    }
    // 4. Let last be the last item in parts.
    const std::size_t dot = input.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? input : input.substr(dot + 1);
    // 5. If last is not the empty string and contains only ASCII digits, then return true.
    if (last.empty()) {
        return false;
    }
    bool all_digits = true;
    for (char c : last) {
        all_digits = all_digits && is_ascii_digit(c);
    }
    if (all_digits) {
        return true;
    }
    // 6. If parsing last as an IPv4 number does not return failure, then return true.
    return parse_ipv4_number(last).has_value();
}

// https://url.spec.whatwg.org/#concept-ipv4-parser
std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
    // 1. Let parts be the result of strictly splitting input on U+002E (.).
    // 2. If the last item in parts is the empty string, then: if parts's size is greater than 1,
    //    remove the last item from parts.
    if (input.size() > 1 && input.back() == '.') {
        input.remove_suffix(1);
    }
    std::array<std::uint64_t, 4> numbers{};
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = input.find('.', start);
        const std::string_view part = input.substr(start, dot - start);
        // 4. If parts's size is greater than 4, return failure.
        if (count == 4) {
            return std::nullopt;
        }
        // 6.1. Let result be the result of parsing part.
        // 6.2. If result is failure, return failure.
        const auto result = parse_ipv4_number(part);
        if (!result) {
            return std::nullopt;
        }
        // 6.4. Append result[0] to numbers.
        numbers[count++] = *result;
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    // 8. If any but the last item in numbers is greater than 255, then return failure.
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (numbers[i] > 255) {
            return std::nullopt;
        }
    }
    // 9. If the last item in numbers is greater than or equal to 256^(5 − numbers's size), then
    //    return failure.
    if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) {
        return std::nullopt;
    }
    // 10. Let ipv4 be the last item in numbers.
    std::uint64_t ipv4 = numbers[count - 1];
    // 11-13. For each n of numbers but the last, increment ipv4 by n × 256^(3 − counter).
    for (std::size_t counter = 0; counter + 1 < count; ++counter) {
        ipv4 += numbers[counter] << (8 * (3 - counter));
    }
    return static_cast<std::uint32_t>(ipv4);
}

// https://url.spec.whatwg.org/#concept-ipv4-serializer
std::string serialize_ipv4(std::uint32_t address) {
    std::string output;
    for (int shift = 24; shift >= 0; shift -= 8) {
        output += std::to_string((address >> shift) & 0xFF);
        if (shift != 0) {
            output.push_back('.');
        }
    }
    return output;
}

// https://url.spec.whatwg.org/#concept-ipv6-parser
std::optional<Ipv6Address> parse_ipv6(std::string_view input) {
    // 1. Let address be a new IPv6 address whose pieces are all 0.
    Ipv6Address address{};
    // 2. Let pieceIndex be 0.
    std::size_t piece_index = 0;
    // 3. Let compress be null.
    std::optional<std::size_t> compress;
    // 4. Let pointer be a pointer for input.
    std::size_t pointer = 0;
    const auto c = [&]() -> int {
        return pointer < input.size() ? static_cast<unsigned char>(input[pointer]) : -1;
    };
    constexpr int kEof = -1;

    // 5. If c is U+003A (:), then:
    if (c() == ':') {
        // 5.1. If remaining does not start with U+003A (:), return failure.
        if (pointer + 1 >= input.size() || input[pointer + 1] != ':') {
            return std::nullopt;
        }
        // 5.2. Increase pointer by 2.
        pointer += 2;
        // 5.3. Increase pieceIndex by 1 and then set compress to pieceIndex.
        compress = ++piece_index;
    }
    // 6. While c is not the EOF code point:
    while (c() != kEof) {
        // 6.1. If pieceIndex is 8, return failure.
        if (piece_index == 8) {
            return std::nullopt;
        }
        // 6.2. If c is U+003A (:), then:
        if (c() == ':') {
            // 6.2.1. If compress is non-null, return failure.
            if (compress) {
                return std::nullopt;
            }
            // 6.2.2. Increase pointer and pieceIndex by 1, set compress to pieceIndex, and then
            //        continue.
            ++pointer;
            compress = ++piece_index;
            continue;
        }
        // 6.3. Let value and length be 0.
        unsigned value = 0;
        std::size_t length = 0;
        // 6.4. While length is less than 4 and c is an ASCII hex digit, set value to value × 0x10
        //      + c interpreted as a hexadecimal number, and increase pointer and length by 1.
        while (length < 4 && c() != kEof && is_ascii_hex_digit(static_cast<char>(c()))) {
            value = value * 0x10 + hex_value(static_cast<char>(c()));
            ++pointer;
            ++length;
        }
        // 6.5. If c is U+002E (.), then:
        if (c() == '.') {
            // 6.5.1. If length is 0, return failure.
            if (length == 0) {
                return std::nullopt;
            }
            // 6.5.2. Decrease pointer by length.
            pointer -= length;
            // 6.5.3. If pieceIndex is greater than 6, return failure.
            if (piece_index > 6) {
                return std::nullopt;
            }
            // 6.5.4. Let numbersSeen be 0.
            int numbers_seen = 0;
            // 6.5.5. While c is not the EOF code point:
            while (c() != kEof) {
                // 6.5.5.1. Let ipv4Piece be null.
                std::optional<unsigned> ipv4_piece;
                // 6.5.5.2. If numbersSeen is greater than 0, then: if c is a U+002E (.) and
                //          numbersSeen is less than 4, then increase pointer by 1; otherwise
                //          return failure.
                if (numbers_seen > 0) {
                    if (c() == '.' && numbers_seen < 4) {
                        ++pointer;
                    } else {
                        return std::nullopt;
                    }
                }
                // 6.5.5.3. If c is not an ASCII digit, return failure.
                if (c() == kEof || !is_ascii_digit(static_cast<char>(c()))) {
                    return std::nullopt;
                }
                // 6.5.5.4. While c is an ASCII digit:
                while (c() != kEof && is_ascii_digit(static_cast<char>(c()))) {
                    // 1. Let number be c interpreted as decimal number.
                    const unsigned number = static_cast<unsigned>(c() - '0');
                    // 2. If ipv4Piece is null, then set ipv4Piece to number.
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    }
                    // 3. Otherwise, if ipv4Piece is 0, return failure.
                    else if (*ipv4_piece == 0) {
                        return std::nullopt;
                    }
                    // 4. Otherwise, set ipv4Piece to ipv4Piece × 10 + number.
                    else {
                        *ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    // 5. If ipv4Piece is greater than 255, return failure.
                    if (*ipv4_piece > 255) {
                        return std::nullopt;
                    }
                    // 6. Increase pointer by 1.
                    ++pointer;
                }
                // 6.5.5.5. Set address[pieceIndex] to address[pieceIndex] × 0x100 + ipv4Piece.
                address[piece_index] =
                    static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                // 6.5.5.6. Increase numbersSeen by 1.
                ++numbers_seen;
                // 6.5.5.7. If numbersSeen is 2 or 4, then increase pieceIndex by 1.
                if (numbers_seen == 2 || numbers_seen == 4) {
                    ++piece_index;
                }
            }
            // 6.5.6. If numbersSeen is not 4, return failure.
            if (numbers_seen != 4) {
                return std::nullopt;
            }
            // 6.5.7. Break.
            break;
        }
        // 6.6. Otherwise, if c is U+003A (:): increase pointer by 1; if c is then the EOF code
        //      point, return failure.
        if (c() == ':') {
            ++pointer;
            if (c() == kEof) {
                return std::nullopt;
            }
        }
        // 6.7. Otherwise, if c is not the EOF code point, return failure.
        else if (c() != kEof) {
            return std::nullopt;
        }
        // 6.9. Set address[pieceIndex] to value.
        address[piece_index] = static_cast<std::uint16_t>(value);
        // 6.10. Increase pieceIndex by 1.
        ++piece_index;
    }
    // 7. If compress is non-null, then:
    if (compress) {
        // 7.1. Let swaps be pieceIndex − compress.
        std::size_t swaps = piece_index - *compress;
        // 7.2. Set pieceIndex to 7.
        piece_index = 7;
        // 7.3. While pieceIndex is not 0 and swaps is greater than 0, swap address[pieceIndex]
        //      with address[compress + swaps − 1], and then decrease both by 1.
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    }
    // 8. Otherwise, if compress is null and pieceIndex is not 8, return failure.
    else if (piece_index != 8) {
        return std::nullopt;
    }
    // 9. Return address.
    return address;
}

// https://url.spec.whatwg.org/#find-the-ipv6-address-compressed-piece-index
std::optional<std::size_t> compressed_piece_index(const Ipv6Address& address) {
    std::optional<std::size_t> longest_index;
    std::size_t longest_size = 1;
    std::optional<std::size_t> found_index;
    std::size_t found_size = 0;
    for (std::size_t i = 0; i < address.size(); ++i) {
        if (address[i] != 0) {
            if (found_size > longest_size) {
                longest_index = found_index;
                longest_size = found_size;
            }
            found_index.reset();
            found_size = 0;
        } else {
            if (!found_index) {
                found_index = i;
            }
            ++found_size;
        }
    }
    if (found_size > longest_size) {
        return found_index;
    }
    return longest_index;
}

// https://url.spec.whatwg.org/#concept-ipv6-serializer, inside the brackets the host serializer
// adds.
std::string serialize_ipv6(const Ipv6Address& address) {
    constexpr char kHex[] = "0123456789abcdef";
    // 1. Let output be the empty string.
    std::string output = "[";
    // 2. Let compress be the result of finding the IPv6 address compressed piece index.
    const auto compress = compressed_piece_index(address);
    // 3. Let ignore0 be false.
    bool ignore0 = false;
    // 4. For each pieceIndex of address's pieces's indices:
    for (std::size_t i = 0; i < address.size(); ++i) {
        // 4.1. If ignore0 is true and address[pieceIndex] is 0, then continue.
        if (ignore0 && address[i] == 0) {
            continue;
        }
        // 4.2. Otherwise, if ignore0 is true, set ignore0 to false.
        ignore0 = false;
        // 4.3. If compress is pieceIndex, then append "::" if pieceIndex is 0, otherwise ":", set
        //      ignore0 to true and continue.
        if (compress == i) {
            output += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        // 4.4. Append address[pieceIndex], represented as the shortest possible lowercase
        //      hexadecimal number.
        bool leading = true;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (address[i] >> shift) & 0xF;
            if (digit != 0 || !leading || shift == 0) {
                output.push_back(kHex[digit]);
                leading = false;
            }
        }
        // 4.5. If pieceIndex is not 7, then append U+003A (:) to output.
        if (i != 7) {
            output.push_back(':');
        }
    }
    output.push_back(']');
    return output;
}

// https://url.spec.whatwg.org/#concept-opaque-host-parser
std::optional<Host> parse_opaque_host(std::string_view input) {
    // 1. If input contains a forbidden host code point, return failure.
    for (char c : input) {
        if (detail::kForbiddenHost.contains(c)) {
            return std::nullopt;
        }
    }
    // 4. Return the result of running UTF-8 percent-encode on input using the C0 control
    //    percent-encode set.
    Host host;
    host.type = input.empty() ? HostType::Empty : HostType::Opaque;
    append_encoded(host.serialized, input, detail::kC0ControlSet);
    return host;
}

}  // namespace

// https://url.spec.whatwg.org/#concept-domain-to-ascii (the domain parser, beStrict false)
// NOTE: the strict run of step 1 only reports a validation error, and this parser reports none,
// so it is left out.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
    // 5. If domain is an ASCII string, then set result to domain, lowercased. (One pass lower-cases
    //    and looks for forbidden domain code points, for step 8.)
    std::string result(domain);
    bool ascii = true;
    bool forbidden = false;
    for (char& c : result) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
        c = ascii_lower(c);
        forbidden = forbidden || detail::kForbiddenDomain.contains(c);
    }
    // 6. Otherwise, set result to the result of running domain parser ToASCII with domain and
    //    false; if result is a failure value, then return failure.
    if (!ascii) {
        auto converted = idna::to_ascii(domain);
        if (!converted) {
            return std::nullopt;
        }
        result = std::move(*converted);
        forbidden = false;
        for (char c : result) {
            forbidden = forbidden || detail::kForbiddenDomain.contains(c);
        }
    }
    // 7. If result is the empty string, then return failure.
    // 8. If result contains a forbidden domain code point, then return failure.
    if (result.empty() || forbidden) {
        return std::nullopt;
    }
    // 9. Return result.
    return result;
}

// https://url.spec.whatwg.org/#concept-host-parser
std::optional<Host> parse_host(std::string_view input, bool is_opaque) {
    // 1. If input starts with U+005B ([), then:
    if (!input.empty() && input.front() == '[') {
        // 1.1. If input does not end with U+005D (]), return failure.
        if (input.size() < 2 || input.back() != ']') {
            return std::nullopt;
        }
        // 1.2. Return the result of IPv6 parsing input with its brackets removed.
        const auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) {
            return std::nullopt;
        }
        return Host{HostType::IPv6, serialize_ipv6(*address)};
    }
    // 2. If isOpaque is true, then return the result of opaque-host parsing input.
    if (is_opaque) {
        return parse_opaque_host(input);
    }
    // 3. Assert: input is not the empty string.
    // NOTE: callers never pass the empty string; failing keeps this function total for tests.
    if (input.empty()) {
        return std::nullopt;
    }
    // 5. Let domain be the result of running UTF-8 decode without BOM on the percent-decoding of
    //    input.
    std::string decoded;
    std::string_view domain = input;
    if (input.find('%') != std::string_view::npos) {
        decoded = percent_decode(input);
        if (!utf8::is_valid(decoded)) {
            decoded = utf8::decode_lossy(decoded);
        }
        domain = decoded;
    }
    // 6. Let asciiDomain be the result of running domain parser with domain and false.
    // 7. If asciiDomain is failure, then return failure.
    auto ascii_domain = domain_to_ascii(domain);
    if (!ascii_domain) {
        return std::nullopt;
    }
    // 8. If asciiDomain ends in a number, return the result of IPv4 parsing asciiDomain.
    if (ends_in_a_number(*ascii_domain)) {
        const auto address = parse_ipv4(*ascii_domain);
        if (!address) {
            return std::nullopt;
        }
        return Host{HostType::IPv4, serialize_ipv4(*address)};
    }
    // 9. Return asciiDomain.
    return Host{HostType::Domain, std::move(*ascii_domain)};
}

}  // namespace kelvo::url
