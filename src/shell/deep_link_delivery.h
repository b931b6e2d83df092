// Deep links as the program receives them: on its command line, and as deliveries (the JSON text
// of an array of URL strings) to the application's handler.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "url/url.h"

namespace kelvo::shell {

// The link in `arguments` (the program path first): the one argument after the program path,
// when there is exactly one and it parses as a URL whose scheme is one of `schemes`. Schemes
// compare after the parser's lower-casing, so "KELVO://x" is a link of "kelvo".
std::optional<url::Url> link_from_arguments(const std::vector<std::string>& arguments,
                                            const std::vector<std::string>& schemes);

// The delivery text of `links`: a JSON array of their serializations.
std::string deep_link_delivery(const std::vector<url::Url>& links);

// The links of a delivery, taken whole or not at all: the text must be a JSON array (JSON white
// space around it and between its members allowed) whose every member is a string that parses
// as a URL. Anything else gives nothing: not an array, a member that is not a string or not a
// URL, further text after the array, a byte-order mark. An empty array gives an empty list.
std::optional<std::vector<url::Url>> parse_deep_link_delivery(std::string_view delivery);

}  // namespace kelvo::shell
