// The single-instance facility between real processes: instance_app.cpp started more than once.
#include <gtest/gtest.h>

#include <algorithm>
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
    bool claiming = false;
    bool ready = false;
    std::vector<HandOverSeen> hand_overs;
    std::vector<std::string> deliveries;
    // The delivery of the link on its own command line, when it became the running instance.
    std::optional<std::string> launch;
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
        if (line == "claiming") {
            report.claiming = true;
        } else if (line == "ready") {
            report.ready = true;
        } else if (line.rfind("second main-thread=", 0) == 0) {
            report.hand_overs.push_back({line.back() == '1', {}, {}});
        } else if (line.rfind("cwd ", 0) == 0 && !report.hand_overs.empty()) {
            report.hand_overs.back().working_folder = unhex(line.substr(4));
        } else if (line.rfind("arg ", 0) == 0 && !report.hand_overs.empty()) {
            report.hand_overs.back().arguments.push_back(unhex(line.substr(4)));
        } else if (line.rfind("delivery ", 0) == 0) {
            report.deliveries.push_back(unhex(line.substr(9)));
        } else if (line.rfind("launch ", 0) == 0) {
            report.launch = unhex(line.substr(7));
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
                            int hand_overs = 1, int exit_linger_ms = 0,
                            std::optional<std::filesystem::path> stall_until = std::nullopt) {
        platform::ProcessOptions options;
        options.program = INSTANCE_APP;
        options.arguments = std::move(arguments);
        options.environment = platform::EnvironmentBlock::current();
        options.environment.set("KELVO_TEST_IDENTIFIER",
                                m_identifier.empty() ? id() : m_identifier);
        options.environment.set("KELVO_TEST_REPORT", platform::utf8_from_path(root() / report));
        options.environment.set("KELVO_TEST_HAND_OVERS", std::to_string(hand_overs));
        options.environment.set("KELVO_TEST_EXIT_LINGER_MS", std::to_string(exit_linger_ms));
        if (stall_until) {
            options.environment.set("KELVO_TEST_STALL_UNTIL",
                                    platform::utf8_from_path(*stall_until));
        }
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

    // The identifier the next launches claim; the sandbox's own when empty.
    std::string m_identifier;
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

// A launch whose hand-over waits for its answer while the instance goes, killed or ending with
// the hand-over still queued for its main thread, tries the claim again and opens its link itself.
TEST_F(SingleInstanceProcesses, ALaunchWaitingForItsAnswerOpensItsLinkItselfWhenTheInstanceGoes) {
    struct Case {
        const char* name;
        bool killed;
    };
    const Case cases[] = {{"the instance is killed", true}, {"the instance ends", false}};
    for (std::size_t c = 0; c < std::size(cases); ++c) {
        SCOPED_TRACE(cases[c].name);
        m_identifier = id() + ".gone" + std::to_string(c);
        const std::string tag = "gone" + std::to_string(c);
        const auto stall = root() / (tag + "-stall");
        // Its main thread stalls once it runs; the one that ends has asked to end before that.
        platform::Process instance =
            start(tag + "-instance.txt", {}, std::nullopt, cases[c].killed ? 1 : 0, 0, stall);
        ASSERT_TRUE(wait_for_report(root() / (tag + "-instance.txt"), [](const Report& r) {
                        return r.ready;
                    }).ready);

        const std::string link = "kelvo://open?path=/" + tag;
        platform::Process launch = start(tag + "-launch.txt", {link});
        ASSERT_TRUE(wait_for_report(root() / (tag + "-launch.txt"), [](const Report& r) {
                        return r.claiming;
                    }).claiming);
        // Ample time for the launch to connect and send, which takes it moments.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        if (cases[c].killed) {
            ASSERT_TRUE(instance.terminate().ok());
            (void)instance.wait();
        } else {
            std::ofstream(stall).put('\n');
            EXPECT_EQ(exit_code(instance), 0);
        }

        const Report report = wait_for_report(root() / (tag + "-launch.txt"), [](const Report& r) {
            return r.launch || !r.other.empty();
        });
        EXPECT_TRUE(report.other.empty()) << report.other.front();
        EXPECT_TRUE(report.ready);
        EXPECT_EQ(report.launch, "[\"" + link + "\"]");
        EXPECT_TRUE(read_report(root() / (tag + "-instance.txt")).hand_overs.empty());
        (void)launch.terminate();
        (void)launch.wait();
    }
}

// Launches with links, several at once, against instances that each end after their first
// hand-over (some taking their time over the exit, while further launches keep coming): every link
// is opened by exactly one instance, either handed over or as the launch's own when that launch
// found the instance ending and became the next one; no launch fails; and after each round at
// most one instance still runs.
TEST_F(SingleInstanceProcesses, NoLinkIsLostWhileInstancesEndAfterAHandOver) {
    struct Case {
        const char* name;
        int rounds;
        int launches_per_round;
        int exit_linger_ms;
    };
    const Case cases[] = {
        {"instances that end at once", 5, 4, 0},
        {"instances that take their time to end", 4, 4, 300},
        {"a crowd of launches", 2, 8, 100},
    };
    for (std::size_t c = 0; c < std::size(cases); ++c) {
        const Case& the_case = cases[c];
        SCOPED_TRACE(the_case.name);
        m_identifier = id() + ".case" + std::to_string(c);
        struct Launch {
            std::string report;
            platform::Process process;
            std::optional<int> code;
            bool ended_by_the_test = false;
        };
        std::vector<Launch> launches;
        auto launch = [&](std::vector<std::string> arguments) {
            std::string report =
                "case" + std::to_string(c) + "-" + std::to_string(launches.size()) + ".txt";
            platform::Process process =
                start(report, std::move(arguments), std::nullopt, 1, the_case.exit_linger_ms);
            launches.push_back(Launch{std::move(report), std::move(process), std::nullopt, false});
        };
        // Whether the launch has ended (its code kept) or runs as an instance; ended ones are
        // waited for.
        auto settled = [&](Launch& l) {
            if (!l.code) {
                auto status = l.process.try_wait();
                if (status.ok() && status.value()) {
                    l.code = status.value()->code.value_or(-1);
                }
            }
            return l.code.has_value() || read_report(root() / l.report).ready;
        };

        launch({});
        ASSERT_TRUE(wait_for_report(root() / launches[0].report, [](const Report& r) {
                        return r.ready;
                    }).ready);
        std::vector<std::string> links;
        for (int round = 0; round < the_case.rounds; ++round) {
            const std::size_t first = launches.size();
            for (int i = 0; i < the_case.launches_per_round; ++i) {
                links.push_back("kelvo://open?path=/" + std::to_string(round) + "-" +
                                std::to_string(i));
                launch({links.back()});
            }
            // Each launch of the round hands over and ends, or becomes the running instance;
            // a launch waits at most its patience (10 s) each time it finds an instance.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            for (std::size_t i = first; i < launches.size(); ++i) {
                while (!settled(launches[i]) && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                ASSERT_TRUE(settled(launches[i])) << launches[i].report;
            }
            // No launch is under way now, so an instance that has not had a hand-over (its
            // report may lag the acknowledgement by a moment) stays the one that serves.
            auto serving = [&] {
                std::vector<Launch*> found;
                for (Launch& l : launches) {
                    if (!settled(l) || l.code) {
                        continue;
                    }
                    if (read_report(root() / l.report).hand_overs.empty()) {
                        found.push_back(&l);
                    }
                }
                return found;
            };
            if (serving().size() > 1) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
            EXPECT_LE(serving().size(), 1u) << "after round " << round;
        }

        // The instance still serving (if any) is ended here; every other launch, and every
        // instance that had its hand-over, ends by itself with code 0.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        for (Launch& l : launches) {
            if (settled(l) && !l.code && read_report(root() / l.report).hand_overs.empty()) {
                ASSERT_TRUE(l.process.terminate().ok());
                (void)l.process.wait();
                l.ended_by_the_test = true;
            }
        }
        std::vector<std::string> opened;
        for (Launch& l : launches) {
            if (!l.ended_by_the_test) {
                EXPECT_EQ(exit_code(l.process), 0) << l.report;
            }
            const Report report = read_report(root() / l.report);
            EXPECT_TRUE(report.other.empty()) << l.report << ": " << report.other[0];
            opened.insert(opened.end(), report.deliveries.begin(), report.deliveries.end());
            if (report.launch) {
                opened.push_back(*report.launch);
            }
        }
        std::vector<std::string> expected;
        for (const std::string& link : links) {
            expected.push_back("[\"" + link + "\"]");
        }
        std::sort(expected.begin(), expected.end());
        std::sort(opened.begin(), opened.end());
        EXPECT_EQ(opened, expected);
    }
}

}  // namespace
}  // namespace kelvo::shell
