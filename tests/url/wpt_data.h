// Reads the web-platform-tests URL data from the shared test data folder.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace kelvo::url::testing {

// The JSON document `name` (for example "urltestdata.json") of the shared URL test data. Lone
// surrogates in its strings arrive as U+FFFD, as in a browser. Fails the calling test and returns
// null when the file cannot be read.
nlohmann::json read_wpt_json(const std::string& name);

}  // namespace kelvo::url::testing
