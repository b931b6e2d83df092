#include "process_child_facts.h"

namespace kelvo::fixtures {

// The POSIX tests read what they need from /proc instead.
std::vector<std::pair<std::string, std::string>> system_facts() {
    return {};
}

}  // namespace kelvo::fixtures
