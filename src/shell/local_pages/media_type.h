// The media type of a local file's response: first from the body's leading bytes, else from the
// ending of the name that was asked for.
#pragma once

#include <string_view>

namespace kelvo::shell {

// `requested_name` is the request's name (not the key that answered it). A body in a format
// recognised by its leading bytes gets that format's type, and one that starts, after white
// space, with an HTML document type or a common HTML tag is "text/html"; a name ending in ".svg"
// skips this look. Otherwise the text after the name's last "." decides ("css" gives "text/css"),
// and an ending without a type of its own gives "text/html".
std::string_view media_type_for(std::string_view requested_name, std::string_view body);

}  // namespace kelvo::shell
