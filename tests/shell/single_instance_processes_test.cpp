// The single-instance facility between real processes: instance_app.cpp started more than once.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "instance_claims.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace kelvo::shell {
namespace {

struct Report {
    struct HandOverSeen {
        bool on_main_thread = false;
        std::string working_folder;
        std::vector<std::string> arguments;
    };
    bool ready = false;
    std::vector<HandOverSeen> hand_overs;
    std::vector<std::string> deliveries;
    std::vector<std::string> other;
};

std::string unhex(std::string_view text) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    }
    return bytes;
}

Report read_report(const std::filesystem::path& file) {
    Report report;
    std::ifstream in(file, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (line == "ready") {
            report.ready = true;
        } else if (line.rfind("second main-thread=", 0) == 0) {
            report.hand_overs.push_back({line.back() == '1', {}, {}});
        } else if (line.rfind("cwd ", 0) == 0 && !report.hand_overs.empty()) {
            report.hand_overs.back().working_folder = unhex(line.substr(4));
        } else if (line.rfind("arg ", 0) == 0 && !report.hand_overs.empty()) {
            report.hand_overs.back().arguments.push_back(unhex(line.substr(4)));
        } else if (line.rfind("delivery ", 0) == 0) {
            report.deliveries.push_back(unhex(line.substr(9)));
        } else if (line != "end") {
            report.other.push_back(line);
        }
    }
    return report;
}

// Waits, with a generous deadline, until `done` holds for the report.
template <typename Done>
Report wait_for_report(const std::filesystem::path& file, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        Report report = read_report(file);
        if (done(report) || std::chrono::steady_clock::now() > deadline) {
            return report;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

class SingleInstanceProcesses : public testing::InstanceSandbox {
protected:
    // Starts the application with `arguments` in `folder`, reporting to `report`.
    platform::Process start(const std::string& report, std::vector<std::string> arguments = {},
                            std::optional<std::filesystem::path> folder = std::nullopt,
                            int hand_overs = 1) {
        platform::ProcessOptions options;
        options.program = INSTANCE_APP;
        options.arguments = std::move(arguments);
        options.environment = platform::EnvironmentBlock::current();
        options.environment.set("KELVO_TEST_IDENTIFIER", id());
        options.environment.set("KELVO_TEST_REPORT", platform::utf8_from_path(root() / report));
        options.environment.set("KELVO_TEST_HAND_OVERS", std::to_string(hand_overs));
        options.working_folder = folder.value_or(root());
        auto process = platform::spawn_process(options);
        if (!process) {
            throw std::runtime_error(process.error());
        }
        return std::move(process).value();
    }

    static int exit_code(platform::Process& process) {
        auto status = process.wait();
        return status.ok() && status.value().code ? *status.value().code : -1;
    }
};

TEST_F(SingleInstanceProcesses, SecondLaunchHandsOverAndEndsWithCodeZero) {
    platform::Process first = start("first.txt", {}, std::nullopt, /*hand_overs=*/2);
    ASSERT_TRUE(
        wait_for_report(root() / "first.txt", [](const Report& r) { return r.ready; }).ready);

    const auto folder = root() / "the second's folder";
    std::filesystem::create_directories(folder);
    platform::Process second = start("second.txt", {"kelvo://open?path=/scans"}, folder);
    EXPECT_EQ(exit_code(second), 0);
    platform::Process third = start("third.txt", {"two", "words here"});
    EXPECT_EQ(exit_code(third), 0);

    EXPECT_EQ(exit_code(first), 0);  // it ends after the second hand-over
    const Report report = read_report(root() / "first.txt");
    EXPECT_TRUE(report.other.empty()) << report.other.front();
    ASSERT_EQ(report.hand_overs.size(), 2u);
    const std::pair<std::filesystem::path, std::vector<std::string>> expected[] = {
        {folder, {"kelvo://open?path=/scans"}},
        {root(), {"two", "words here"}},
    };
    for (std::size_t i = 0; i < 2; ++i) {
        const Report::HandOverSeen& seen = report.hand_overs[i];
        SCOPED_TRACE(i);
        EXPECT_TRUE(seen.on_main_thread);
        EXPECT_TRUE(std::filesystem::equivalent(platform::path_from_utf8(seen.working_folder),
                                                expected[i].first))
            << seen.working_folder;
        ASSERT_FALSE(seen.arguments.empty());
        // The program path first, in the system's own spelling of it.
        EXPECT_TRUE(std::filesystem::equivalent(platform::path_from_utf8(seen.arguments[0]),
                                                std::filesystem::path(INSTANCE_APP)))
            << seen.arguments[0];
        EXPECT_EQ(std::vector<std::string>(seen.arguments.begin() + 1, seen.arguments.end()),
                  expected[i].second);
    }
    // Only the lone link went on to the deep-link handler.
    EXPECT_EQ(report.deliveries, std::vector<std::string>{R"(["kelvo://open?path=/scans"])"});

    // The later launches never ran as an application of their own.
    for (const char* other : {"second.txt", "third.txt"}) {
        EXPECT_FALSE(read_report(root() / other).ready) << other;
    }
}

TEST_F(SingleInstanceProcesses, AnInstanceThatWasKilledDoesNotBlockTheNextStart) {
    platform::Process killed = start("killed.txt");
    ASSERT_TRUE(
        wait_for_report(root() / "killed.txt", [](const Report& r) { return r.ready; }).ready);
    ASSERT_TRUE(killed.terminate().ok());
    (void)killed.wait();

    platform::Process next = start("next.txt");
    EXPECT_TRUE(
        wait_for_report(root() / "next.txt", [](const Report& r) { return r.ready; }).ready);
    platform::Process later = start("later.txt", {"kelvo://open?path=/x"});
    EXPECT_EQ(exit_code(later), 0);
    EXPECT_EQ(exit_code(next), 0);
    EXPECT_EQ(
        wait_for_report(root() / "next.txt", [](const Report& r) { return !r.deliveries.empty(); })
            .deliveries,
        std::vector<std::string>{R"(["kelvo://open?path=/x"])"});
}

}  // namespace
}  // namespace kelvo::shell
