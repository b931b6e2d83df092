/*
 * Turns the serialized local-page origins into origin values and tests URLs against them, for both
 * the http form and the custom-scheme form. The http form is built on the first call and kept from
 * then on.
 */
#include "shell/local_page.h"

#include <string>

#include "base/panic.h"
#include "config/constants.h"

namespace kelvo::shell {

url::Origin local_page_origin_of(std::string_view serialized) {
    auto parsed = url::Url::parse(serialized);
    if (!parsed || parsed->hostname().empty()) {
        panic("the local-page origin does not parse: " + std::string(serialized));
    }
    url::Origin origin = parsed->origin();
    if (!origin.is_opaque()) {
        return origin;
    }
    // A non-special scheme such as "shell" gives an opaque origin, which is never equal to
    // anything, so a tuple is built from the URL's scheme, host and port.
    return url::Origin::tuple(std::string(parsed->scheme()), std::string(parsed->hostname()),
                              parsed->port_number());
}

bool is_on_origin(const url::Url& url, const url::Origin& origin) {
    if (origin.is_opaque()) {
        return false;
    }
    if (url.is_special()) {
        return url.origin() == origin;
    }
    return url.scheme() == origin.scheme() && !url.hostname().empty() &&
           url.hostname() == origin.host() && url.port_number() == origin.port();
}

const url::Origin& local_page_origin() {
    static const url::Origin origin = local_page_origin_of(config::local_page_origin);
    return origin;
}

bool is_local_page(const url::Url& url) {
    static const url::Origin custom_form = local_page_origin_of(custom_scheme_local_page_origin);
    return is_on_origin(url, local_page_origin()) || is_on_origin(url, custom_form);
}

}  // namespace kelvo::shell
