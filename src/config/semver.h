// Semantic versions ("MAJOR.MINOR.PATCH", an optional pre-release part after "-" and optional
// build metadata after "+"), parsed strictly: numbers without leading zeros, identifiers of ASCII
// letters, digits and "-", none empty.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kelvo::config {

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    // The dot-separated identifiers of each part, in order; empty when the part is absent.
    std::vector<std::string> pre_release;
    std::vector<std::string> build;

    // The canonical text: parsing it gives this version back.
    std::string to_string() const;

    bool operator==(const SemanticVersion&) const = default;
};

// Parses `text` as a whole; the error names what is wrong.
Result<SemanticVersion> parse_semantic_version(std::string_view text);

}  // namespace kelvo::config
