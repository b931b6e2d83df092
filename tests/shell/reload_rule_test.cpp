// The rule by which a backend reloads a page whose web process ended or stopped answering, on a
// clock the test moves.
#include "shell/reload_rule.h"

#include <gtest/gtest.h>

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

TEST(ReloadRule, ActionsHaveTheirNames) {
    EXPECT_EQ(reload_action_name(Action::Reload), "reload");
    EXPECT_EQ(reload_action_name(Action::Wait), "wait");
    EXPECT_EQ(reload_action_name(Action::Stop), "reloads-stopped");
    EXPECT_EQ(reload_action_name(Action::None), "none");
}

}  // namespace
}  // namespace kelvo::shell
