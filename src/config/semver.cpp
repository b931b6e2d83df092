/*
 * Parses and prints semantic versions. parse_semantic_version takes off the build metadata at the
 * first "+", then the pre-release part at the first "-" before it, then reads three dot-separated
 * numbers from what is left. Each step stops at the first problem and passes its error text up
 * unchanged. The helpers check digits, leading zeros, overflow and identifier characters.
 * to_string joins the parts again with ".", "-" and "+".
 */
#include "config/semver.h"

#include <limits>

namespace kelvo::config {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view text) {
    for (char c : text) {
        if (!is_digit(c)) {
            return false;
        }
    }
    return true;
}

Result<std::uint64_t> parse_number(std::string_view text, std::string_view what) {
    if (text.empty() || !all_digits(text)) {
        return fail(std::string(what) + " is not a number");
    }
    // A lone "0" is allowed, but "01" is refused.
    if (text.size() > 1 && text[0] == '0') {
        return fail(std::string(what) + " has a leading zero");
    }
    std::uint64_t value = 0;
    for (char c : text) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // The test is value * 10 + digit <= max, rearranged so that it cannot overflow. For
        // example, with value 1844674407370955161, digit 5 passes and gives exactly the maximum,
        // while digit 6 fails because (max - 6) / 10 is 1844674407370955160.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return fail(std::string(what) + " is too large");
        }
        value = value * 10 + digit;
    }
    return value;
}

// Splits a pre-release or build part into its identifiers. Numeric pre-release identifiers may not
// have leading zeros; build identifiers may.
Result<std::vector<std::string>> parse_identifiers(std::string_view text, std::string_view what,
                                                   bool numeric_without_leading_zero) {
    std::vector<std::string> identifiers;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        // When no dot is left, dot is npos and substr takes the rest of the text; empty text,
        // "a..b" or a trailing dot all produce an empty part and fail.
        const std::string_view part = text.substr(start, dot - start);
        if (part.empty()) {
            return fail(std::string(what) + " has an empty identifier");
        }
        for (char c : part) {
            if (!is_identifier_char(c)) {
                return fail(std::string(what) + " has a character outside [0-9A-Za-z-]");
            }
        }
        // The all_digits test limits the rule to numeric identifiers: "01" fails here, but "0a"
        // passes.
        if (numeric_without_leading_zero && part.size() > 1 && part[0] == '0' && all_digits(part)) {
            return fail(std::string(what) + " has a numeric identifier with a leading zero");
        }
        identifiers.emplace_back(part);
        if (dot == std::string_view::npos) {
            return identifiers;
        }
        start = dot + 1;
    }
}

void append_joined(std::string& out, const std::vector<std::string>& parts) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            out += '.';
        }
        out += parts[i];
    }
}

}  // namespace

std::string SemanticVersion::to_string() const {
    std::string text =
        std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
    if (!pre_release.empty()) {
        text += '-';
        append_joined(text, pre_release);
    }
    if (!build.empty()) {
        text += '+';
        append_joined(text, build);
    }
    return text;
}

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
    SemanticVersion version;

    // Build metadata runs from the first "+" to the end; the pre-release part from the first "-"
    // before it ("-" may appear again inside either part).
    const std::size_t plus = text.find('+');
    std::string_view rest = text.substr(0, plus);
    if (plus != std::string_view::npos) {
        // false: build identifiers such as "001" keep their leading zeros.
        auto build = parse_identifiers(text.substr(plus + 1), "build metadata", false);
        if (!build) {
            return fail(build.error());
        }
        version.build = std::move(build).value();
    }
    // The search runs only in rest, before any "+", so a "-" in the build metadata never starts a
    // pre-release part. In "1.0.0-rc-1" only the first dash splits, which gives the identifier
    // "rc-1".
    const std::size_t dash = rest.find('-');
    if (dash != std::string_view::npos) {
        auto pre = parse_identifiers(rest.substr(dash + 1), "pre-release", true);
        if (!pre) {
            return fail(pre.error());
        }
        version.pre_release = std::move(pre).value();
        rest = rest.substr(0, dash);
    }

    std::uint64_t* const fields[] = {&version.major, &version.minor, &version.patch};
    const std::string_view names[] = {"major version", "minor version", "patch version"};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t dot = rest.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) {
            return fail("a version has exactly three numbers separated by dots");
        }
        auto number = parse_number(rest.substr(0, dot), names[i]);
        if (!number) {
            return fail(number.error());
        }
        *fields[i] = *number;
        // After the third number, rest is empty.
        rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    }
    return version;
}

}  // namespace kelvo::config
