/*
 * Tests the panic machinery. set_panic_hook installs a hook and returns the one it replaced.
 * run_guarded returns false after passing a PanicInfo to the hook when its body panics or throws,
 * and returns true otherwise. run_panic_hook calls the current hook. default_panic_hook writes a
 * report to standard error. The fixture records every PanicInfo it receives in m_seen and restores
 * the earlier hook after each test.
 */
#include "base/panic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kelvo {
namespace {

// Installs a recording hook for one test and puts the previous one back afterwards.
class PanicHookTest : public ::testing::Test {
protected:
    // The lambda captures this, so the hook must be replaced in TearDown before the fixture and
    // m_seen are destroyed.
    void SetUp() override {
        m_previous = set_panic_hook([this](const PanicInfo& info) { m_seen.push_back(info); });
    }
    void TearDown() override { set_panic_hook(m_previous); }

    std::vector<PanicInfo> m_seen;
    PanicHook m_previous;
};

TEST_F(PanicHookTest, PanicRecordsMessageAndPlace) {
    // The panic call sits on the next line, so the expected line is __LINE__ + 1; moving either
    // line breaks the check.
    const unsigned line = __LINE__ + 1;
    EXPECT_FALSE(run_guarded([] { panic("it broke"); }));
    ASSERT_EQ(m_seen.size(), 1u);
    ASSERT_TRUE(m_seen[0].message);
    EXPECT_EQ(*m_seen[0].message, "it broke");
    ASSERT_TRUE(m_seen[0].location);
    // Relative to the checkout, whatever folder the build ran in.
    EXPECT_EQ(m_seen[0].location->file, "tests/base/panic_test.cpp");
    EXPECT_EQ(m_seen[0].location->line, line);
    // Only a positive column is required, because its exact value depends on how the compiler
    // counts columns.
    EXPECT_GT(m_seen[0].location->column, 0u);
}

TEST_F(PanicHookTest, StandardExceptionCarriesItsTextWithoutPlace) {
    // A std::exception gives its what() text as the message but carries no source location.
    EXPECT_FALSE(run_guarded([] { throw std::runtime_error("not a panic"); }));
    ASSERT_EQ(m_seen.size(), 1u);
    ASSERT_TRUE(m_seen[0].message);
    EXPECT_EQ(*m_seen[0].message, "not a panic");
    EXPECT_FALSE(m_seen[0].location);
}

TEST_F(PanicHookTest, OtherPayloadsCarryNoText) {
    EXPECT_FALSE(run_guarded([] { throw 42; }));
    // A thrown std::string is not a std::exception, so its text is not picked up as a message.
    EXPECT_FALSE(run_guarded([] { throw std::string("a string is not an exception"); }));
    ASSERT_EQ(m_seen.size(), 2u);
    for (const auto& info : m_seen) {
        EXPECT_FALSE(info.message);
        EXPECT_FALSE(info.location);
    }
}

TEST_F(PanicHookTest, NormalBodyRunsNoHook) {
    int ran = 0;
    EXPECT_TRUE(run_guarded([&] { ++ran; }));
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(m_seen.empty());
}

TEST_F(PanicHookTest, HookChainKeepsThePreviousHook) {
    std::vector<std::string> order;
    set_panic_hook([&](const PanicInfo&) { order.push_back("first"); });
    // A program's own hook keeps what it replaced and calls it after its own work.
    auto previous = std::make_shared<PanicHook>();
    *previous = set_panic_hook([&, previous](const PanicInfo& info) {
        order.push_back("second");
        (*previous)(info);
    });
    // previous is filled only after set_panic_hook returns, so it lives in a shared_ptr that the
    // lambda captured beforehand; it must hold the "first" hook for the chain to reach it.
    ASSERT_TRUE(*previous);
    run_panic_hook(PanicInfo{std::string("x"), std::nullopt});
    EXPECT_EQ(order, (std::vector<std::string>{"second", "first"}));
}

TEST_F(PanicHookTest, ReplacedHookIsNeverEmpty) {
    // Installing nullptr returns the fixture's recorder; reinstalling that recorder then gives
    // back a callable default hook rather than an empty function.
    PanicHook mine = set_panic_hook(nullptr);
    PanicHook fallback = set_panic_hook(mine);
    EXPECT_TRUE(mine);
    EXPECT_TRUE(fallback);  // an empty hook stands for the default one
}

TEST_F(PanicHookTest, PanicInWorkerThreadRunsHookOnceAndProcessGoesOn) {
    std::atomic<int> after{0};
    std::thread worker([&] {
        // run_guarded's result is ignored; the increment after it shows that the thread keeps
        // going past a contained panic.
        run_guarded([] { panic("worker failed"); });
        ++after;
    });
    worker.join();
    ASSERT_EQ(m_seen.size(), 1u);
    EXPECT_EQ(*m_seen[0].message, "worker failed");
    EXPECT_EQ(after.load(), 1);
}

TEST_F(PanicHookTest, ThrowingHookIsContained) {
    set_panic_hook([](const PanicInfo&) { throw std::runtime_error("hook failed"); });
    // run_panic_hook absorbs an exception thrown by the hook itself.
    EXPECT_NO_THROW(run_panic_hook(PanicInfo{}));
}

TEST(PanicLocation, FormatsFileLineColumn) {
    PanicLocation where{"src/host/setup.cpp", 12, 7};
    EXPECT_EQ(where.to_string(), "src/host/setup.cpp:12:7");
}

TEST(DefaultPanicHook, WritesReportToStandardError) {
    ::testing::internal::CaptureStderr();
    default_panic_hook(PanicInfo{std::string("boom"), PanicLocation{"a.cpp", 1, 2}});
    // This report has neither a message nor a location; the check only requires that "unknown"
    // appears somewhere in the combined output.
    default_panic_hook(PanicInfo{std::nullopt, std::nullopt});
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("a.cpp:1:2"), std::string::npos);
    EXPECT_NE(err.find("boom"), std::string::npos);
    EXPECT_NE(err.find("unknown"), std::string::npos);
}

}  // namespace
}  // namespace kelvo
