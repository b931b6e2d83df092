// JSON text whose strings may hold lone UTF-16 surrogates, read the way a browser hands such
// strings to its URL parser.
#pragma once

#include <string>
#include <string_view>

namespace kelvo::tools {

// Returns `json` with every \u escape of a lone surrogate replaced by \uFFFD: the conversion a
// JavaScript string undergoes on its way to a URL parser (a USVString). Escaped surrogate pairs,
// \u0000 and everything else stay as they are, so a JSON library can then read the text.
std::string replace_lone_surrogates(std::string_view json);

}  // namespace kelvo::tools
