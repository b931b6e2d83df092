// The rule by which a backend reloads a page whose web process ended or stopped answering, on a
// clock the test moves.
#include "shell/reload_rule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

namespace kelvo::shell {
namespace {

using namespace std::chrono_literals;
using Action = ReloadRule::Action;

const ReloadRule::TimePoint kStart{std::chrono::hours(1)};

TEST(ReloadRule, AnUnresponsivePageIsReloadedOnlyOnceTheReportsHaveGoneOnForTenSeconds) {
    struct Case {
        const char* name;
        // Reports at these offsets from the start; `answered` marks a navigation completed (or
        // the process answering) just before the report it stands beside.
        std::vector<std::pair<std::chrono::milliseconds, bool>> reports;
        std::vector<Action> actions;
    };
    const Case cases[] = {
        {"every five seconds",
         {{0s, false}, {5s, false}, {10s, false}},
         {Action::Wait, Action::Wait, Action::Reload}},
        {"one report short of ten seconds",
         {{0s, false}, {5s, false}, {9999ms, false}},
         {Action::Wait, Action::Wait, Action::Wait}},
        {"a navigation completed between",
         {{0s, false}, {5s, false}, {9s, true}, {14s, false}, {19s, false}},
         {Action::Wait, Action::Wait, Action::Wait, Action::Wait, Action::Reload}},
        {"the reports stopped for longer than ten seconds",
         {{0s, false}, {5s, false}, {15001ms, false}, {20s, false}, {25001ms, false}},
         {Action::Wait, Action::Wait, Action::Wait, Action::Wait, Action::Reload}},
        {"a second episode after a reload",
         {{0s, false}, {10s, false}, {15s, false}, {20s, false}, {25s, false}},
         {Action::Wait, Action::Reload, Action::Wait, Action::Wait, Action::Reload}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReloadRule rule;
        std::vector<Action> actions;
        for (const auto& [at, answered] : c.reports) {
            if (answered) {
                rule.answered();
            }
            actions.push_back(rule.unresponsive(kStart + at));
        }
        EXPECT_EQ(actions, c.actions);
    }
}

TEST(ReloadRule, APageWhoseProcessEndsAtEveryLoadIsReloadedThreeTimesAMinuteThenLeft) {
    ReloadRule rule;
    std::vector<Action> actions;
    for (auto at : {0s, 2s, 4s, 6s, 8s, 30s}) {
        actions.push_back(rule.exited(kStart + at));
    }
    // Three reloads, one refusal that is said, refusals that are not.
    EXPECT_EQ(actions, (std::vector<Action>{Action::Reload, Action::Reload, Action::Reload,
                                            Action::Stop, Action::None, Action::None}));
    // A minute after the first reload, one is allowed again; the next refusal is said again.
    EXPECT_EQ(rule.exited(kStart + 60s), Action::Reload);
    EXPECT_EQ(rule.exited(kStart + 61s), Action::Stop);
    EXPECT_EQ(rule.exited(kStart + 62s), Action::Reload);
}

TEST(ReloadRule, ReloadsOfUnresponsivePagesCountTowardsTheSameBound) {
    ReloadRule rule({.unresponsive = 100ms, .window = 1s, .reloads = 2});
    EXPECT_EQ(rule.exited(kStart), Action::Reload);
    EXPECT_EQ(rule.unresponsive(kStart + 10ms), Action::Wait);
    EXPECT_EQ(rule.unresponsive(kStart + 110ms), Action::Reload);
    EXPECT_EQ(rule.unresponsive(kStart + 200ms), Action::Wait);
    EXPECT_EQ(rule.unresponsive(kStart + 300ms), Action::Stop);
    EXPECT_EQ(rule.exited(kStart + 400ms), Action::None);
    EXPECT_EQ(rule.exited(kStart + 1s), Action::Reload);
}

TEST(ReloadRule, APageRefusedAfterItsProcessEndedIsReloadedWhenTheOldestReloadLeavesTheWindow) {
    struct Case {
        const char* name;
        // What happens to the page between the refusal (at 8 s) and the moment (at 60 s).
        std::function<void(ReloadRule&)> meanwhile;
        bool reloaded;
    };
    const Case cases[] = {
        {"nothing", [](ReloadRule&) {}, true},
        // A load that completed (the engine may end the one under way when the process ends)
        // brings no live document.
        {"a load completed", [](ReloadRule& rule) { rule.answered(); }, true},
        {"its process ended again",
         [](ReloadRule& rule) { EXPECT_EQ(rule.exited(kStart + 30s), Action::None); }, true},
        {"another document committed", [](ReloadRule& rule) { rule.committed(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReloadRule rule;
        EXPECT_EQ(rule.retry_at(), std::nullopt);
        for (auto at : {0s, 2s, 4s}) {
            ASSERT_EQ(rule.exited(kStart + at), Action::Reload);
            EXPECT_EQ(rule.retry_at(), std::nullopt);
        }
        ASSERT_EQ(rule.exited(kStart + 8s), Action::Stop);
        EXPECT_EQ(rule.retry_at(), kStart + 60s);
        c.meanwhile(rule);
        if (!c.reloaded) {
            EXPECT_EQ(rule.retry_at(), std::nullopt);
            EXPECT_EQ(rule.retry(kStart + 60s), Action::None);
            continue;
        }
        // A timer that fires a little early finds the bound still full, and the moment unchanged.
        EXPECT_EQ(rule.retry(kStart + 59999ms), Action::None);
        EXPECT_EQ(rule.retry_at(), kStart + 60s);
        EXPECT_EQ(rule.retry(kStart + 60s), Action::Reload);
        EXPECT_EQ(rule.retry_at(), std::nullopt);
        EXPECT_EQ(rule.retry(kStart + 61s), Action::None);
        // The reloads at 2 s, 4 s and 60 s fill the bound: the next refusal is said again.
        EXPECT_EQ(rule.exited(kStart + 61s), Action::Stop);
        EXPECT_EQ(rule.retry_at(), kStart + 62s);
    }
}

TEST(ReloadRule, APageRefusedForNotAnsweringIsReloadedWhenAllowedWhileTheReportsGoOn) {
    // Three reloads at 0, 1 and 2 s fill the bound; the page then hangs, reported every 5 s from
    // 3 s on (WebView2's reports, or the GTK backend's own looks), and is refused at 13 s.
    const auto refused_hang = [] {
        ReloadRule rule;
        for (auto at : {0s, 1s, 2s}) {
            EXPECT_EQ(rule.exited(kStart + at), Action::Reload);
        }
        EXPECT_EQ(rule.unresponsive(kStart + 3s), Action::Wait);
        EXPECT_EQ(rule.unresponsive(kStart + 8s), Action::Wait);
        EXPECT_EQ(rule.unresponsive(kStart + 13s), Action::Stop);
        EXPECT_EQ(rule.retry_at(), kStart + 60s);
        return rule;
    };
    {
        SCOPED_TRACE("the reports go on: a report reloads it from the moment on, episode or not");
        ReloadRule rule = refused_hang();
        for (auto at = 18s; at < 60s; at += 5s) {
            EXPECT_EQ(rule.unresponsive(kStart + at), Action::None);
        }
        EXPECT_EQ(rule.unresponsive(kStart + 60s + 1ms), Action::Reload);
        EXPECT_EQ(rule.retry_at(), std::nullopt);
    }
    {
        SCOPED_TRACE("the reports go on: the backend's retry at the moment reloads it");
        ReloadRule rule = refused_hang();
        for (auto at = 18s; at < 60s; at += 5s) {
            EXPECT_EQ(rule.unresponsive(kStart + at), Action::None);
        }
        EXPECT_EQ(rule.retry(kStart + 60s), Action::Reload);
    }
    {
        SCOPED_TRACE("the process answered");
        ReloadRule rule = refused_hang();
        rule.answered();
        EXPECT_EQ(rule.retry_at(), std::nullopt);
        EXPECT_EQ(rule.retry(kStart + 60s), Action::None);
    }
    {
        SCOPED_TRACE("the reports stopped: it answered without saying so");
        ReloadRule rule = refused_hang();
        EXPECT_EQ(rule.unresponsive(kStart + 18s), Action::None);
        EXPECT_EQ(rule.retry(kStart + 60s), Action::None);
        EXPECT_EQ(rule.retry_at(), std::nullopt);
        // A later hang is a new episode, waited out again.
        EXPECT_EQ(rule.unresponsive(kStart + 61s), Action::Wait);
        EXPECT_EQ(rule.unresponsive(kStart + 71s), Action::Reload);
    }
}

TEST(ReloadRule, APageThatStaysBrokenIsReloadedAtMostThreeTimesAMinuteAndStopIsSaidOncePerRun) {
    // The page's process ends a second after every load; the backend retries at the moment the
    // rule names. Ten minutes of it.
    ReloadRule rule;
    std::vector<ReloadRule::TimePoint> reloads;
    int stops = 0;
    int refusals = 0;
    auto now = kStart;
    const auto end = kStart + 10min;
    while (now < end) {
        const Action action = rule.exited(now);
        if (action == Action::Reload) {
            reloads.push_back(now);
            now += 1s;
            continue;
        }
        ++refusals;
        stops += action == Action::Stop ? 1 : 0;
        ASSERT_TRUE(rule.retry_at().has_value());
        ASSERT_GT(*rule.retry_at(), now);
        now = *rule.retry_at();
        ASSERT_EQ(rule.retry(now), Action::Reload);
        reloads.push_back(now);
        now += 1s;
    }
    for (std::size_t i = 3; i < reloads.size(); ++i) {
        EXPECT_GE(reloads[i] - reloads[i - 3], 60s) << "reload " << i;
    }
    // Three in each of the ten minutes, none lost.
    EXPECT_EQ(std::count_if(reloads.begin(), reloads.end(), [&](auto at) { return at < end; }), 30);
    // Each refusal began a run of its own (the retry reloaded at once), and was said.
    EXPECT_EQ(refusals, 10);
    EXPECT_EQ(stops, refusals);
}

TEST(ReloadRule, ActionsHaveTheirNames) {
    EXPECT_EQ(reload_action_name(Action::Reload), "reload");
    EXPECT_EQ(reload_action_name(Action::Wait), "wait");
    EXPECT_EQ(reload_action_name(Action::Stop), "reloads-stopped");
    EXPECT_EQ(reload_action_name(Action::None), "none");
}

}  // namespace
}  // namespace kelvo::shell
