// Where a web view stands, as the worker threads read it.
#pragma once

#include <optional>
#include <string_view>

#include "url/url.h"

namespace kelvo::host {

// The name of the local page `url` shows: its path with every leading "/" removed (a query or a
// fragment is not part of it). None when `url` is not on `local_page_origin`.
std::optional<std::string_view> local_page_name(const url::Url& url,
                                                std::string_view local_page_origin);

}  // namespace kelvo::host
