// Where the shell serves the local pages of the context's page table.
//
// Every web view gets them under `config::local_page_origin` (an http origin whose host is a name
// under "localhost"). A backend whose engine cannot answer requests of an http origin itself
// serves them under the custom scheme `local_page_scheme` with the host "localhost" instead. Both
// forms are local pages: the shell answers them from the table, and a capability's remote URL
// patterns never cover them.
#pragma once

#include <string_view>

#include "url/url.h"

namespace kelvo::shell {

inline constexpr std::string_view local_page_scheme = "shell";

// `config::local_page_origin` as an origin value.
const url::Origin& local_page_origin();

// True for a URL of a local page: on the local-page origin, or of `local_page_scheme` with the
// host "localhost".
bool is_local_page(const url::Url& url);

}  // namespace kelvo::shell
