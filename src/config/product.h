// The product facts the shell reports about the application.
#pragma once

#include <string>

#include "config/semver.h"

namespace kelvo::config {

struct ProductInfo {
    std::string name;
    SemanticVersion version;
    std::string authors;  // present and empty
    std::string description;
    std::string short_name;  // the product word in lower case

    bool operator==(const ProductInfo&) const = default;
};

// The compiled-in facts; the version is `version_text` parsed. Panics if that text does not
// parse, which would be a programming error.
ProductInfo product_info();

}  // namespace kelvo::config
