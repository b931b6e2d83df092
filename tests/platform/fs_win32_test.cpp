// Where the Windows build keeps roaming application data.
#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/fs.h"

namespace kelvo::platform {
namespace {

TEST(RoamingAppDataWin32, IsTheFolderThatAppdataNames) {
    // Windows (and Wine) give every process APPDATA, naming the same known folder.
    const Variable appdata = read_variable("APPDATA");
    ASSERT_EQ(appdata.state, Variable::State::Text);
    auto folder = roaming_app_data_folder();
    ASSERT_TRUE(folder.ok()) << folder.error();
    EXPECT_EQ(*folder, path_from_utf8(appdata.text));
    EXPECT_TRUE(std::filesystem::is_directory(*folder));
}

}  // namespace
}  // namespace kelvo::platform
