#include "shell/system_opener.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "opener_record.h"

namespace kelvo::shell {
namespace {

using testing::SystemOpenerStarts;
using testing::wait_for_opener_starts;

TEST(SystemOpener, OpenableUrls) {
    for (const char* url :
         {"https://kelvo.io/a?b=c#d", "mailto:a@b.example?subject=x y", "tel:+1-555",
          "x-apple.systempreferences:com.apple?Privacy", "web+kelvo:x"}) {
        EXPECT_TRUE(is_openable_url(url)) << url;
    }
    for (const char* url :
         {"", "-h", "--help=x:y", "/etc/passwd", "kelvo.io", "C:\\Windows\\x.exe", "c:x", ":x",
          "1a:b", "ht tp://x", "https://a\nb", "https://a\tb", "https://a\x7f"}) {
        EXPECT_FALSE(is_openable_url(url)) << url;
    }
}

TEST_F(SystemOpenerStarts, HandsTheUrlOverAsOneArgument) {
    const std::string urls[] = {
        "https://kelvo.io/scans?id=1&x=$(id)#top",
        "mailto:team@kelvo.example?subject=hello world;`id`",
        "https://example.com/\xD9\x83\xD9\x84\"'\\",
    };
    for (const std::string& url : urls) {
        auto opened = open_with_system(url, std::filesystem::path(RECORDING_OPENER));
        ASSERT_TRUE(opened.ok()) << opened.error();
    }
    auto starts = wait_for_opener_starts(record(), std::size(urls));
    ASSERT_TRUE(starts.has_value());
    std::vector<std::vector<std::string>> expected;
    for (const std::string& url : urls) {
        expected.push_back({url});
    }
    // Each start is separate; they may finish in any order.
    std::sort(starts->begin(), starts->end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(*starts, expected);
}

TEST_F(SystemOpenerStarts, FailsWithoutStartingAnything) {
    for (const char* url : {"--help", "/usr/bin/id", "C:\\x.exe"}) {
        EXPECT_FALSE(open_with_system(url, std::filesystem::path(RECORDING_OPENER)).ok()) << url;
    }
    EXPECT_FALSE(open_with_system("https://kelvo.io/", root() / "no-such-program").ok());
    EXPECT_FALSE(std::filesystem::exists(record()));
}

}  // namespace
}  // namespace kelvo::shell
