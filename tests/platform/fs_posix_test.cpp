// Where the POSIX build keeps roaming application data and local state: the XDG configuration and
// state folders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/fs.h"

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
