/*
 * Tests the host log from path to panic line: how the log path is formed from LOCALAPPDATA and an
 * optional fallback folder, how each appended line is shaped and timed, what happens when folders
 * vanish, writes fail or threads race, how text is cleaned, and how panics reach the log. The free
 * tests call the path-free functions with their own files, while the SettledHostLog fixture
 * settles the process-wide path once per suite and clears its folder before each test. Each
 * fixture test also swaps the panic hook in SetUp and restores it in TearDown, so hooks installed
 * during a test do not leak into the next.
 */
#include "host/host_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/environment.h"
#include "platform/fs.h"
#include "system.h"
#include "temp_folder.h"

namespace kelvo::host {
namespace {

using namespace std::chrono_literals;
using platform::Variable;

// A missing file reads as empty and gives no lines; getline drops each newline, so a last line
// without one still counts.
std::vector<std::string> lines_of(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    std::istringstream in(platform::read_file(file).value_or(""));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// "{seconds} {message}": the message of a line, after checking the seconds.
std::string message_of(const std::string& line) {
    // regex_match must cover the whole line; on a mismatch the failure is reported and match stays
    // empty, so size is not 3 and an empty string comes back.
    std::smatch match;
    EXPECT_TRUE(std::regex_match(line, match, std::regex("([0-9]+) (.*)"))) << line;
    return match.size() == 3 ? match[2].str() : std::string();
}

// Each case feeds host_log_path_for the LOCALAPPDATA state, the identifier and an optional
// fallback folder. A blank or non-Unicode variable gives no path even when a fallback folder is
// given, and a usable variable always wins over the fallback.
TEST(HostLogPath, FormedFromTheTrimmedFolder) {
    using State = Variable::State;
    struct Case {
        const char* name;
        Variable local_app_data;
        std::optional<std::string> expected;
        // The folder that stands in for an unset variable.
        std::optional<std::string> when_unset = std::nullopt;
    };
    const Case cases[] = {
        {"plain folder",
         {State::Text, "/home/u/AppData"},
         "/home/u/AppData/io.kelvo.app/logs/host.log"},
        {"white space around",
         {State::Text, " \t/data\xE3\x80\x80\n"},
         "/data/io.kelvo.app/logs/host.log"},
        {"unset", {State::Unset, ""}, std::nullopt},
        {"not Unicode", {State::NotUnicode, ""}, std::nullopt},
        {"empty", {State::Text, ""}, std::nullopt},
        {"blank: spaces, no-break space, ideographic space",
         {State::Text, "  \xC2\xA0\xE3\x80\x80"},
         std::nullopt},
        {"unset, with a state folder",
         {State::Unset, ""},
         "/home/u/.local/state/io.kelvo.app/logs/host.log",
         "/home/u/.local/state"},
        {"set: the state folder plays no part",
         {State::Text, "/home/u/AppData"},
         "/home/u/AppData/io.kelvo.app/logs/host.log",
         "/home/u/.local/state"},
        {"blank: no log, state folder or not", {State::Text, " "}, std::nullopt, "/state"},
        {"not Unicode: no log, state folder or not", {State::NotUnicode, ""}, std::nullopt, "/s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::filesystem::path> when_unset;
        if (c.when_unset) {
            when_unset = platform::path_from_utf8(*c.when_unset);
        }
        // The fallback argument is passed here but left out in AbsentPathCreatesNothing, so it
        // takes a default there.
        auto path = host_log_path_for(c.local_app_data, "io.kelvo.app", when_unset);
        ASSERT_EQ(path.has_value(), c.expected.has_value());
        if (path) {
            EXPECT_EQ(*path, platform::path_from_utf8(*c.expected));
        }
    }
}

// Changing the working directory into the empty temp folder means a line written to any relative
// path would land there and make the folder non-empty.
TEST(HostLog, AbsentPathCreatesNothing) {
    fixtures::TempFolder temp;
    const auto previous = std::filesystem::current_path();
    // A careless writer would fall back on a relative path here.
    std::filesystem::current_path(temp.path());
    append_log_line(host_log_path_for(Variable{Variable::State::Text, "   "}, "io.kelvo.app"),
                    "start os=windows version=0.1.0");
    append_log_line(std::nullopt, "x");
    // The previous directory is restored before the check, so the temp folder is not in use when
    // it is inspected and later removed.
    std::filesystem::current_path(previous);
    EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

TEST(HostLog, LineIsSecondsSpaceMessageNewline) {
    fixtures::TempFolder temp;
    const auto file = temp.path() / "a" / "logs" / "host.log";
    // The seconds on the first line must fall between these two readings, taken before and after
    // the appends.
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    append_log_line(file, "start os=windows version=0.1.0");
    append_log_line(file, "second");
    const auto after = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());

    const std::string content = platform::read_file(file).value_or("");
    // Lines end in a bare newline, never a carriage return.
    EXPECT_EQ(content.find('\r'), std::string::npos);
    auto lines = lines_of(file);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(message_of(lines[0]), "start os=windows version=0.1.0");
    EXPECT_EQ(message_of(lines[1]), "second");
    const auto seconds = std::stoll(lines[0].substr(0, lines[0].find(' ')));
    EXPECT_GE(seconds, before.count());
    EXPECT_LE(seconds, after.count());
}

TEST(HostLog, SecondsAreTruncatedAndZeroBefore1970) {
    EXPECT_EQ(log_seconds(-1ns), 0u);
    EXPECT_EQ(log_seconds(-86400s), 0u);
    EXPECT_EQ(log_seconds(0ns), 0u);
    EXPECT_EQ(log_seconds(1999999999ns), 1u);
    EXPECT_EQ(log_seconds(std::chrono::seconds(1767225600) + 999ms), 1767225600u);
}

// Removing the whole app folder takes the logs folder and file with it; the next append must
// rebuild both folders and start a new file holding only its own line.
TEST(HostLog, DeletedFolderIsCreatedAgainByTheNextLine) {
    fixtures::TempFolder temp;
    const auto logs = temp.path() / "io.kelvo.app" / "logs";
    append_log_line(logs / "host.log", "first");
    ASSERT_EQ(lines_of(logs / "host.log").size(), 1u);
    std::filesystem::remove_all(temp.path() / "io.kelvo.app");
    append_log_line(logs / "host.log", "after deletion");
    auto lines = lines_of(logs / "host.log");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(message_of(lines[0]), "after deletion");
}

// The test passes when the append neither throws nor crashes and the blocking file is left as it
// was.
TEST(HostLog, UnwritablePlaceLosesTheLineQuietly) {
    fixtures::TempFolder temp;
    // A file where the logs folder should be: neither the folder nor the file can be made.
    ASSERT_TRUE(platform::open_for_append(temp.path() / "logs").ok());
    append_log_line(temp.path() / "logs" / "host.log", "lost");
    EXPECT_TRUE(std::filesystem::is_regular_file(temp.path() / "logs"));
}

TEST(HostLog, LinesFromManyThreadsArriveWhole) {
    if (fixtures::running_under_wine()) {
        // Windows puts each write of an append-only handle at the end of the file at once. Wine
        // writes at the end it last saw, so appends through several handles at the same moment
        // can land on each other there.
        GTEST_SKIP() << "Wine does not append atomically through several handles";
    }
    fixtures::TempFolder temp;
    const auto file = temp.path() / "logs" / "host.log";
    // 8 threads of 200 lines give 1600 distinct messages.
    constexpr int threads = 8;
    constexpr int per_thread = 200;
    // Long enough that a torn write would show.
    const std::string padding(300, 'p');
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        // The file and padding are captured by reference and outlive the threads because of the
        // joins below; t is copied because the loop variable changes.
        writers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                append_log_line(file, "thread " + std::to_string(t) + " line " + std::to_string(i) +
                                          " " + padding);
            }
        });
    }
    for (auto& w : writers) {
        w.join();
    }
    std::set<std::string> messages;
    for (const auto& line : lines_of(file)) {
        messages.insert(message_of(line));
    }
    // A torn or merged write would add malformed entries or drop real ones, so the set must hold
    // exactly the 1600 expected messages.
    ASSERT_EQ(messages.size(), static_cast<std::size_t>(threads * per_thread));
    for (int t = 0; t < threads; ++t) {
        for (int i = 0; i < per_thread; ++i) {
            EXPECT_EQ(messages.count("thread " + std::to_string(t) + " line " + std::to_string(i) +
                                     " " + padding),
                      1u);
        }
    }
}

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// The cut counts characters, not bytes, so 400 two-byte or four-byte characters stay whole; each
// control becomes one space, and a byte that is not valid UTF-8, including a lone lead byte at the
// end, becomes a three-byte replacement sequence.
TEST(SanitizeLogText, ReplacesControlsAndCutsAfter400Characters) {
    const std::string alef = "\xD8\xA7";  // U+0627, two bytes
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    // Literals are split after hex escapes so that a following letter is not read into the escape,
    // and the NUL case gives its length, 7, so the string does not end at the embedded zero.
    const Case cases[] = {
        {"401 characters", repeat("a", 401), repeat("a", 400)},
        {"400 Arabic characters (800 bytes) stay whole", repeat(alef, 400), repeat(alef, 400)},
        {"401 Arabic characters", repeat(alef, 401), repeat(alef, 400)},
        {"the cut counts a four-byte character as one", repeat("\xF0\x9F\x98\x80", 401),
         repeat("\xF0\x9F\x98\x80", 400)},
        {"tab, carriage return, line feed", "a\tb\rc\nd", "a b c d"},
        {"NUL, escape, delete",
         std::string("a\0b\x1B"
                     "c\x7F"
                     "d",
                     7),
         "a b c d"},
        {"C1 controls U+0080, U+0085, U+009F",
         "a\xC2\x80"
         "b\xC2\x85"
         "c\xC2\x9F"
         "d",
         "a b c d"},
        {"no-break space and left-to-right mark stay",
         "a\xC2\xA0"
         "b\xE2\x80\x8E"
         "c",
         "a\xC2\xA0"
         "b\xE2\x80\x8E"
         "c"},
        {"bytes that are not UTF-8",
         "a\xFF"
         "b\xC3",
         "a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sanitize_log_text(c.input), c.expected);
    }
}

// A missing place prints as at=unknown, a payload that is not text leaves message= empty, and a
// carriage return plus line feed become two spaces because each control is replaced on its own.
TEST(PanicLogLine, NamesThePlaceAndTheSanitisedMessage) {
    struct Case {
        const char* name;
        PanicInfo info;
        std::string expected;
    };
    const Case cases[] = {
        {"text with a place",
         {"it broke", PanicLocation{"src/host/setup.cpp", 12, 7}},
         "panic os=windows version=0.1.0 at=src/host/setup.cpp:12:7 message=it broke"},
        {"no place",
         {"it broke", std::nullopt},
         "panic os=windows version=0.1.0 at=unknown message=it broke"},
        {"payload that is not text",
         {std::nullopt, std::nullopt},
         "panic os=windows version=0.1.0 at=unknown message="},
        {"line break in the message",
         {"first\r\nsecond", std::nullopt},
         "panic os=windows version=0.1.0 at=unknown message=first  second"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(panic_log_line(c.info), c.expected);
    }
}

// The process's own host log, settled once for this test program in a folder of its own.
class SettledHostLog : public ::testing::Test {
protected:
    // The folder is a function-local static, so it lives until the program ends and the settled
    // path keeps pointing at a real folder; the spaces and tab around it check that the settled
    // path is trimmed.
    static void SetUpTestSuite() {
        static fixtures::TempFolder folder;
        s_folder = folder.path();
        ASSERT_TRUE(platform::set_variable("LOCALAPPDATA", "  " + s_folder.string() + "\t").ok());
        settle_host_log_path("io.kelvo.app");
    }

    void SetUp() override {
        // Only the app folder is removed, so each test starts with no log file while the settled
        // path stays the same; the next append rebuilds the folder.
        std::filesystem::remove_all(s_folder / "io.kelvo.app");
        // set_panic_hook hands back the hook it replaces, which TearDown puts back; the recording
        // hook stores raw messages, with "(not text)" for payloads that are not text.
        m_previous_hook = set_panic_hook([this](const PanicInfo& info) {
            m_previous_ran.push_back(info.message.value_or("(not text)"));
        });
    }
    void TearDown() override { set_panic_hook(m_previous_hook); }

    static std::filesystem::path log_file() {
        return s_folder / "io.kelvo.app" / "logs" / "host.log";
    }

    static inline std::filesystem::path s_folder;
    PanicHook m_previous_hook;
    std::vector<std::string> m_previous_ran;
};

// Settling again with another folder and identifier leaves the first settled path in place.
TEST_F(SettledHostLog, PathIsSettledOnceFromLocalAppData) {
    ASSERT_TRUE(host_log_path().has_value());
    EXPECT_EQ(*host_log_path(), log_file());
    ASSERT_TRUE(platform::set_variable("LOCALAPPDATA", "/elsewhere").ok());
    settle_host_log_path("other.identifier");
    EXPECT_EQ(*host_log_path(), log_file());

    append_host_log("start os=windows version=0.1.0");
    auto lines = lines_of(log_file());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(message_of(lines[0]), "start os=windows version=0.1.0");
}

TEST_F(SettledHostLog, PanicIsLoggedOnOneLineAndThePreviousHookStillRuns) {
    install_log_panic();
    // The panic call sits on the next line, so its line number must appear in the at= place,
    // followed by a column that is not checked.
    const unsigned line = __LINE__ + 1;
    EXPECT_FALSE(run_guarded([] { panic("engine gone\nfor good"); }));
    // An int payload carries neither text nor a place, so its line has at=unknown and an empty
    // message.
    EXPECT_FALSE(run_guarded([] { throw 42; }));
    // The exception's text is cleaned, its tab becoming a space, and it has no place either.
    EXPECT_FALSE(run_guarded([] { throw std::length_error("too long\tby far"); }));

    auto lines = lines_of(log_file());
    ASSERT_EQ(lines.size(), 3u);
    const std::string first = message_of(lines[0]);
    EXPECT_EQ(first.rfind("panic os=windows version=0.1.0 at=", 0), 0u) << first;
    EXPECT_NE(first.find("host_log_test.cpp:" + std::to_string(line) + ":"), std::string::npos)
        << first;
    EXPECT_TRUE(first.ends_with(" message=engine gone for good")) << first;
    EXPECT_EQ(message_of(lines[1]), "panic os=windows version=0.1.0 at=unknown message=");
    EXPECT_EQ(message_of(lines[2]),
              "panic os=windows version=0.1.0 at=unknown message=too long by far");

    // The hook set in SetUp still received every message, uncleaned, so installing the log panic
    // keeps the earlier hook running after it writes the line.
    EXPECT_EQ(m_previous_ran, (std::vector<std::string>{"engine gone\nfor good", "(not text)",
                                                        "too long\tby far"}));
}

}  // namespace
}  // namespace kelvo::host
