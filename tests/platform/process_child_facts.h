// What the process tests' child program reports about itself beyond the portable facts.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kelvo::fixtures {

// Name and value pairs; names are single words.
std::vector<std::pair<std::string, std::string>> system_facts();

}  // namespace kelvo::fixtures
