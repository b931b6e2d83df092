#include "shell/local_page.h"

#include <string>

#include "base/panic.h"
#include "config/constants.h"

namespace kelvo::shell {

const url::Origin& local_page_origin() {
    static const url::Origin origin = [] {
        auto parsed = url::Url::parse(config::local_page_origin);
        if (!parsed) {
            panic("the local-page origin does not parse: " +
                  std::string(config::local_page_origin));
        }
        return parsed->origin();
    }();
    return origin;
}

bool is_local_page(const url::Url& url) {
    if (url.scheme() == local_page_scheme) {
        return url.hostname() == "localhost";
    }
    return url.origin() == local_page_origin();
}

}  // namespace kelvo::shell
