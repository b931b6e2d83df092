#include "host/run_state.h"

#include <gtest/gtest.h>

namespace kelvo::host {
namespace {

TEST(EngineStatus, ValuesAndNamesInOrder) {
    struct Case {
        EngineStatus status;
        std::uint8_t value;
        const char* name;
    };
    const Case cases[] = {
        {EngineStatus::Starting, 0, "Starting"}, {EngineStatus::Ready, 1, "Ready"},
        {EngineStatus::Failed, 2, "Failed"},     {EngineStatus::Unavailable, 3, "Unavailable"},
        {EngineStatus::Lost, 4, "Lost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(static_cast<std::uint8_t>(c.status), c.value);
        EXPECT_EQ(engine_status_name(c.status), c.name);
    }
}

TEST(ShellState, StartsByWhetherTheEngineWasLaunched) {
    ShellState launched("https://kelvo.io", "http://127.0.0.1:49152");
    EXPECT_EQ(*launched.engine_status.lock(), EngineStatus::Starting);
    EXPECT_FALSE(launched.pending_target.lock()->has_value());

    ShellState without_engine("https://kelvo.io", std::nullopt);
    EXPECT_EQ(*without_engine.engine_status.lock(), EngineStatus::Unavailable);
}

TEST(RunState, FlagsStartAsSetupCreatesThem) {
    EXPECT_TRUE(RunningFlag().load());
    EXPECT_FALSE(AppNavigationStarted().load());
    EXPECT_FALSE(OnAppOrigin().load());
    EXPECT_FALSE(LoadResultsOn().load());
    EXPECT_EQ(LoadOutcome().load(), LoadOutcome::NoFailure);
    EXPECT_EQ(LoadOutcome::NetworkFailure, 1);
    EXPECT_EQ(LoadOutcome::OtherFailure, 2);
}

}  // namespace
}  // namespace kelvo::host
