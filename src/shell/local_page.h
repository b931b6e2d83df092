// Where the shell serves the local pages of the context's page table.
//
// Every web view gets them under `config::local_page_origin` (an http origin whose host is a name
// under "localhost"). A backend whose engine cannot answer requests of an http origin itself
// serves them under the custom scheme `local_page_scheme` with the host "localhost" instead
// ("shell://localhost/"). Both forms are local pages: the shell answers them from the table, and a
// capability's remote URL patterns never cover them. Which form the running application's web
// views use comes from its backend alone: code that shows or recognises a local page takes it from
// `AppHandle::local_page_origin()`, never from the configuration.
#pragma once

#include <string_view>

#include "url/url.h"

namespace kelvo::shell {

inline constexpr std::string_view local_page_scheme = "shell";

// `config::local_page_origin` (the http form) as an origin value.
const url::Origin& local_page_origin();

// The local-page origin of the custom-scheme form.
inline constexpr std::string_view custom_scheme_local_page_origin = "shell://localhost";

// A serialized local-page origin (`config::local_page_origin` or
// `custom_scheme_local_page_origin`) as an origin value: a tuple origin for the custom scheme
// too, so that it compares and serializes like the http form. Panics when it does not parse.
url::Origin local_page_origin_of(std::string_view serialized);

// True when `url` is on `origin`: same scheme, host and port (URLs of the custom scheme included,
// whose own origin is opaque).
bool is_on_origin(const url::Url& url, const url::Origin& origin);

// True for a URL of a local page: on the local-page origin, or of `local_page_scheme` with the
// host "localhost".
bool is_local_page(const url::Url& url);

}  // namespace kelvo::shell
