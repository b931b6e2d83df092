// Where the POSIX build keeps roaming application data: the XDG configuration folder.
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

TEST(RoamingAppDataPosix, FollowsTheXdgRules) {
    struct Case {
        const char* name;
        const char* xdg_config_home;
        const char* home;
        const char* expected;  // nullptr: an error
    };
    const Case cases[] = {
        {"XDG_CONFIG_HOME wins", "/xdg/config", "/home/u", "/xdg/config"},
        {"a relative XDG_CONFIG_HOME is ignored", "relative/config", "/home/u", "/home/u/.config"},
        {"an empty XDG_CONFIG_HOME is ignored", "", "/home/u", "/home/u/.config"},
        {"HOME alone", nullptr, "/home/u", "/home/u/.config"},
        {"a relative HOME names nothing", nullptr, "home/u", nullptr},
        {"neither", nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedVariable xdg("XDG_CONFIG_HOME", c.xdg_config_home);
        ScopedVariable home("HOME", c.home);
        auto folder = roaming_app_data_folder();
        if (c.expected == nullptr) {
            EXPECT_FALSE(folder.ok());
        } else {
            ASSERT_TRUE(folder.ok()) << folder.error();
            EXPECT_EQ(*folder, std::filesystem::path(c.expected));
        }
    }
}

}  // namespace
}  // namespace kelvo::platform
