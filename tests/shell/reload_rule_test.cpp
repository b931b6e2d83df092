// The rule by which a backend reloads a page whose web process ended or stopped answering, on a
// clock the test moves.
#include "shell/reload_rule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <ostream>
#include <vector>

namespace kelvo::shell {

inline void PrintTo(ReloadRule::Action action, std::ostream* out) {
    *out << reload_action_name(action);
}

namespace {

using namespace std::chrono_literals;
using Action = ReloadRule::Action;

const ReloadRule::TimePoint kStart{std::chrono::hours(1)};

TEST(ReloadRule, AnUnresponsivePageIsReloadedOnlyOnceTheReportsHaveGoneOnForTenSeconds) {
    // What the backend learnt just before a report: nothing, a navigation that completed (or the
    // process answering), or a document that committed.
    enum class Before { Nothing, Answered, Committed };
    struct Case {
        const char* name;
        // Reports at these offsets from the start.
        std::vector<std::pair<std::chrono::milliseconds, Before>> reports;
        std::vector<Action> actions;
    };
    const Case cases[] = {
        {"every five seconds",
         {{0s, Before::Nothing}, {5s, Before::Nothing}, {10s, Before::Nothing}},
         {Action::Wait, Action::Wait, Action::Reload}},
        {"one report short of ten seconds",
         {{0s, Before::Nothing}, {5s, Before::Nothing}, {9999ms, Before::Nothing}},
         {Action::Wait, Action::Wait, Action::Wait}},
        {"a navigation completed between",
         {{0s, Before::Nothing},
          {5s, Before::Nothing},
          {9s, Before::Answered},
          {14s, Before::Nothing},
          {19s, Before::Nothing}},
         {Action::Wait, Action::Wait, Action::Wait, Action::Wait, Action::Reload}},
        {"a document committed between",
         {{0s, Before::Nothing},
          {5s, Before::Nothing},
          {9s, Before::Committed},
          {14s, Before::Nothing},
          {19s, Before::Nothing}},
         {Action::Wait, Action::Wait, Action::Wait, Action::Wait, Action::Reload}},
        {"the reports paused for less than thirty seconds",
         {{0s, Before::Nothing}, {5s, Before::Nothing}, {30s, Before::Nothing}},
         {Action::Wait, Action::Wait, Action::Reload}},
        {"the reports stopped for longer than thirty seconds",
         {{0s, Before::Nothing},
          {5s, Before::Nothing},
          {35001ms, Before::Nothing},
          {40s, Before::Nothing},
          {45001ms, Before::Nothing}},
         {Action::Wait, Action::Wait, Action::Wait, Action::Wait, Action::Reload}},
        {"a second episode after a reload",
         {{0s, Before::Nothing},
          {10s, Before::Nothing},
          {15s, Before::Nothing},
          {20s, Before::Nothing},
          {25s, Before::Nothing}},
         {Action::Wait, Action::Reload, Action::Wait, Action::Wait, Action::Reload}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReloadRule rule;
        std::vector<Action> actions;
        for (const auto& [at, before] : c.reports) {
            if (before == Before::Answered) {
                rule.answered();
            } else if (before == Before::Committed) {
                rule.committed();
            }
            actions.push_back(rule.unresponsive(kStart + at));
        }
        EXPECT_EQ(actions, c.actions);
    }
}

// WebView2 repeats its report every few seconds while a page stays hung, at times 15 s apart:
// whatever the cadence, the page is reloaded once it has hung for ten seconds, and again as long
// as it stays so, within the bound of three reloads a minute.
TEST(ReloadRule, AHungPageIsReloadedWhateverTheCadenceOfItsReports) {
    struct Case {
        std::chrono::seconds cadence;
        std::chrono::seconds first_reload;
        int reloads;  // in five minutes
    };
    const Case cases[] = {
        // The bound refuses some: three reloads a minute.
        {1s, 10s, 15},
        {5s, 10s, 15},
        // The second report reloads; the next one begins a new episode.
        {11s, 11s, 14},
        {15s, 15s, 10},
        {20s, 20s, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "every " << c.cadence.count() << " s");
        ReloadRule rule;
        std::vector<ReloadRule::TimePoint> reloads;
        for (auto at = kStart; at < kStart + 5min; at += c.cadence) {
            if (rule.unresponsive(at) == Action::Reload) {
                reloads.push_back(at);
            }
        }
        if (reloads.empty()) {
            ADD_FAILURE() << "never reloaded";
            continue;
        }
        EXPECT_EQ(reloads.front(), kStart + c.first_reload);
        EXPECT_EQ(static_cast<int>(reloads.size()), c.reloads);
        for (std::size_t i = 3; i < reloads.size(); ++i) {
            EXPECT_GE(reloads[i] - reloads[i - 3], 60s) << "reload " << i;
        }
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

TEST(ReloadRule, APageRefusedForNotAnsweringStaysSoWhileItsReportsComeFifteenSecondsApart) {
    struct Case {
        const char* name;
        // Reports after the refusal (at 18 s).
        std::vector<std::chrono::seconds> reports;
        Action retried;  // by the backend at the moment the bound allows (60 s)
    };
    const Case cases[] = {
        {"the reports go on", {33s, 48s}, Action::Reload},
        {"the reports paused for less than thirty seconds", {33s}, Action::Reload},
        {"the reports stopped for longer than thirty seconds", {}, Action::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Three reloads at 0, 1 and 2 s fill the bound; the page then hangs, reported every 15 s.
        ReloadRule rule;
        for (auto at : {0s, 1s, 2s}) {
            ASSERT_EQ(rule.exited(kStart + at), Action::Reload);
        }
        ASSERT_EQ(rule.unresponsive(kStart + 3s), Action::Wait);
        ASSERT_EQ(rule.unresponsive(kStart + 18s), Action::Stop);
        for (auto at : c.reports) {
            EXPECT_EQ(rule.unresponsive(kStart + at), Action::None);
        }
        EXPECT_EQ(rule.retry(kStart + 60s), c.retried);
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
