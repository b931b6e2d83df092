#include "shell/system_opener.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "opener_record.h"
#include "system.h"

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

// Openers that take their time are waited for by one thread for all of them, not one each; once
// they have ended they are collected (no zombies left) and that thread ends too.
TEST_F(SystemOpenerStarts, OpenersThatTakeTheirTimeAreCollectedByOneThread) {
    using namespace std::chrono_literals;
    auto children_left = [] {
        auto children = fixtures::child_processes();
        return children ? children->size() : 0;
    };
    // Openers started by earlier tests of this program are collected first.
    const auto settled = std::chrono::steady_clock::now() + 20s;
    while (children_left() != 0 && std::chrono::steady_clock::now() < settled) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(children_left(), 0u);
    const auto threads_before = fixtures::thread_count();
    ASSERT_TRUE(threads_before.has_value());

    set("KELVO_TEST_OPENER_HOLD_MS", "1500");
    constexpr std::size_t openers = 16;
    for (std::size_t i = 0; i < openers; ++i) {
        auto opened = open_with_system("https://kelvo.io/" + std::to_string(i),
                                       std::filesystem::path(RECORDING_OPENER));
        ASSERT_TRUE(opened.ok()) << opened.error();
    }
    // Every opener has recorded and holds on: all of them are running now.
    ASSERT_TRUE(wait_for_opener_starts(record(), openers).has_value());
    EXPECT_LE(*fixtures::thread_count(), *threads_before + 1);

    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while ((children_left() != 0 || *fixtures::thread_count() != *threads_before) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(children_left(), 0u) << "openers left uncollected";
    EXPECT_EQ(*fixtures::thread_count(), *threads_before) << "the collecting thread stayed";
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
