#include "wpt_data.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "usv_json.h"

namespace kelvo::url::testing {

nlohmann::json read_wpt_json(const std::string& name) {
    const std::string path = std::string(KELVO_SHARED_DIR) + "/testdata/url/" + name;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        ADD_FAILURE() << "cannot read " << path;
        return nullptr;
    }
    std::ostringstream text;
    text << file.rdbuf();
    return nlohmann::json::parse(kelvo::tools::replace_lone_surrogates(text.str()));
}

}  // namespace kelvo::url::testing
