/*
 * Builds the product facts from compiled-in constants, parsing the version text and stopping the
 * program when it does not parse.
 */
#include "config/product.h"

#include "base/panic.h"
#include "config/constants.h"

namespace kelvo::config {

ProductInfo product_info() {
    auto version = parse_semantic_version(version_text);
    if (!version) {
        panic("the compiled-in version does not parse: " + version.error());
    }
    // The fields are in declaration order: name, version, authors left empty, description, short
    // name.
    return ProductInfo{
        std::string(product_name),
        std::move(version).value(),
        "",
        "Kelvo \u2014 the desktop app: the web product in one window, with the on-premise "
        "scanner inside",
        "kelvo",
    };
}

}  // namespace kelvo::config
