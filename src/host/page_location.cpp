/*
 * Finds the name of the local page a URL shows, for threads that read a web view's location.
 */
#include "host/page_location.h"

#include "policy/url_policy.h"

namespace kelvo::host {

// The result points into `url`'s own text and lives no longer than it. Both "/offline.html" and
// "//offline.html" give "offline.html".
std::optional<std::string_view> local_page_name(const url::Url& url,
                                                std::string_view local_page_origin) {
    if (!policy::same_origin(url, local_page_origin)) {
        return std::nullopt;
    }
    std::string_view path = url.pathname();
    while (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    }
    return path;
}

}  // namespace kelvo::host
