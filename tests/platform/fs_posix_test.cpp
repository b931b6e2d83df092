// Where the POSIX build keeps roaming application data and local state: the XDG configuration and
// state folders; files that are not regular files (FIFOs, devices) met where a regular one is
// expected.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/fs.h"
#include "temp_folder.h"

namespace kelvo::platform {
namespace {

// Sets or removes one variable for the life of the object.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : m_name(name) {
        if (const char* old = std::getenv(name)) {
            m_saved = old;
        }
        apply(value);
    }
    ~ScopedVariable() { apply(m_saved ? m_saved->c_str() : nullptr); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    void apply(const char* value) {
        if (value != nullptr) {
            setenv(m_name.c_str(), value, 1);
        } else {
            unsetenv(m_name.c_str());
        }
    }

    std::string m_name;
    std::optional<std::string> m_saved;
};

// `folder` follows the XDG rules for `variable`: its value when absolute, else `under_home` below
// HOME; an error when neither names an absolute folder.
void expect_xdg_rules(const char* variable, const std::string& under_home,
                      Result<std::filesystem::path> (*folder)()) {
    struct Case {
        const char* name;
        const char* value;
        const char* home;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"the variable wins", "/xdg/folder", "/home/u", "/xdg/folder"},
        {"a relative value is ignored", "relative/folder", "/home/u", "/home/u/" + under_home},
        {"an empty value is ignored", "", "/home/u", "/home/u/" + under_home},
        {"HOME alone", nullptr, "/home/u", "/home/u/" + under_home},
        {"a relative HOME names nothing", nullptr, "home/u", std::nullopt},
        {"neither", nullptr, nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(variable) + ": " + c.name);
        ScopedVariable value(variable, c.value);
        ScopedVariable home("HOME", c.home);
        auto found = folder();
        if (!c.expected) {
            EXPECT_FALSE(found.ok());
        } else {
            ASSERT_TRUE(found.ok()) << found.error();
            EXPECT_EQ(*found, std::filesystem::path(*c.expected));
        }
    }
}

TEST(RoamingAppDataPosix, FollowsTheXdgRules) {
    // The state folder's variable plays no part.
    ScopedVariable state("XDG_STATE_HOME", "/xdg/state");
    expect_xdg_rules("XDG_CONFIG_HOME", ".config", &roaming_app_data_folder);
}

TEST(LocalStatePosix, FollowsTheXdgRules) {
    // The configuration folder's variable plays no part.
    ScopedVariable config("XDG_CONFIG_HOME", "/xdg/config");
    expect_xdg_rules("XDG_STATE_HOME", ".local/state", &local_state_folder);
}

}  // namespace
}  // namespace kelvo::platform

namespace kelvo::platform {
namespace {

using namespace std::chrono_literals;

// Runs `work` on a thread of its own and gives its result, or none when it has not returned
// within a generous deadline (the calls under test must not block at all).
template <typename Work>
auto without_blocking(Work work) -> std::optional<decltype(work())> {
    auto result = std::async(std::launch::async, work);
    if (result.wait_for(20s) != std::future_status::ready) {
        // Left running: the test fails, and the process ends with it.
        new auto(std::move(result));
        return std::nullopt;
    }
    return result.get();
}

// Reads that would block for ever (a FIFO without a writer) or never end (/dev/zero through a
// link) are refused at once; so is a folder. A regular file reached through a link is read.
TEST(RegularFilesPosix, OnlyRegularFilesAreReadAndWithinTheLimit) {
    fixtures::TempFolder temp;
    const auto fifo = temp.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", temp.path() / "zero");
    std::filesystem::create_directory(temp.path() / "folder");
    {
        auto file = open_for_append(temp.path() / "small");
        ASSERT_TRUE(file.ok());
        ASSERT_TRUE(file->write("0123456789").ok());
    }
    std::filesystem::create_symlink(temp.path() / "small", temp.path() / "link");

    struct Case {
        const char* name;
        std::size_t limit;
        std::optional<std::string> content;  // none: refused
    };
    const Case cases[] = {
        {"fifo", 4096, std::nullopt},   {"zero", 4096, std::nullopt},
        {"folder", 4096, std::nullopt}, {"missing", 4096, std::nullopt},
        {"small", 10, "0123456789"},    {"link", 4096, "0123456789"},
        {"small", 9, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " limit " + std::to_string(c.limit));
        auto read =
            without_blocking([&] { return read_regular_file(temp.path() / c.name, c.limit); });
        ASSERT_TRUE(read.has_value()) << "the read blocked";
        if (c.content) {
            ASSERT_TRUE(read->ok()) << read->error();
            EXPECT_EQ(read->value(), *c.content);
        } else {
            EXPECT_FALSE(read->ok());
        }
    }
    auto too_large = read_regular_file(temp.path() / "small", 9);
    ASSERT_FALSE(too_large.ok());
    EXPECT_EQ(too_large.error(), "larger than 9 bytes");
    auto pipe = read_regular_file(fifo, 4096);
    ASSERT_FALSE(pipe.ok());
    EXPECT_EQ(pipe.error(), "not a regular file");
}

// A log that is a FIFO (with or without a reader) or a device is never written: the open is
// refused at once rather than a writer waiting for a reader.
TEST(RegularFilesPosix, AppendRefusesWhatIsNotARegularFile) {
    fixtures::TempFolder temp;
    const auto fifo = temp.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/null", temp.path() / "null");

    auto without_reader = without_blocking([&] { return open_for_append(fifo).ok(); });
    ASSERT_TRUE(without_reader.has_value()) << "opening a FIFO without a reader blocked";
    EXPECT_FALSE(*without_reader);

    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    auto with_reader = without_blocking([&] { return open_for_append(fifo).ok(); });
    ::close(reader);
    ASSERT_TRUE(with_reader.has_value());
    EXPECT_FALSE(*with_reader);

    EXPECT_FALSE(open_for_append(temp.path() / "null").ok());
    EXPECT_TRUE(open_for_append(temp.path() / "regular").ok());
}

}  // namespace
}  // namespace kelvo::platform
