/*
 * Checks on Linux that open_with_system, given no program, finds xdg-open by searching PATH and
 * passes the URL as its sole argument. When no PATH folder holds xdg-open, it fails with an error
 * naming xdg-open. The fixture supplies the recording opener, its record file and per-test
 * variables.
 */
#include <gtest/gtest.h>

#include "opener_record.h"
#include "shell/system_opener.h"

namespace kelvo::shell {
namespace {

using testing::SystemOpenerStarts;
using testing::wait_for_opener_starts;

TEST_F(SystemOpenerStarts, FindsXdgOpenOnPath) {
    const auto bin = root() / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file(RECORDING_OPENER, bin / "xdg-open");
    // An entry that is not an absolute folder is never searched.
    set("PATH", std::filesystem::path("relative:" + bin.string()));
    ASSERT_TRUE(open_with_system("https://kelvo.io/").ok());
    auto starts = wait_for_opener_starts(record());
    ASSERT_TRUE(starts.has_value());
    EXPECT_EQ(*starts, (std::vector<std::vector<std::string>>{{"https://kelvo.io/"}}));
}

TEST_F(SystemOpenerStarts, FailsWithoutXdgOpen) {
    set("PATH", root() / "empty");
    auto missing = open_with_system("https://kelvo.io/");
    ASSERT_FALSE(missing.ok());
    // The error text must name the program that was looked for.
    EXPECT_NE(missing.error().find("xdg-open"), std::string::npos);
}

}  // namespace
}  // namespace kelvo::shell
