// A test's own home, data, config and run-time folders: the XDG variables and HOME point into a
// fresh temporary folder for the test's lifetime, and get their old values back afterwards.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/fs.h"
#include "temp_folder.h"

namespace kelvo::shell::testing {

class UserSandbox : public ::testing::Test {
protected:
    void SetUp() override {
        const std::filesystem::path& root = m_root.path();
        for (const char* name : {"home", "data", "config", "runtime", "tmp"}) {
            std::filesystem::create_directories(root / name);
        }
        std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
        set("HOME", root / "home");
        set("XDG_DATA_HOME", root / "data");
        set("XDG_CONFIG_HOME", root / "config");
        set("XDG_RUNTIME_DIR", root / "runtime");
        set("TMPDIR", root / "tmp");
    }

    void TearDown() override {
        for (const auto& [name, value] : m_saved) {
            put(name, value);
        }
    }

    // Sets a variable for this test only; an empty optional removes it.
    void set(const std::string& name, const std::optional<std::filesystem::path>& value) {
        if (!m_saved.count(name)) {
            platform::Variable old = platform::read_variable(name);
            m_saved[name] = old.state == platform::Variable::State::Text
                                ? std::optional<std::string>(old.text)
                                : std::nullopt;
        }
        put(name,
            value ? std::optional<std::string>(platform::utf8_from_path(*value)) : std::nullopt);
    }

    const std::filesystem::path& root() const { return m_root.path(); }
    std::filesystem::path home() const { return root() / "home"; }
    std::filesystem::path data() const { return root() / "data"; }
    std::filesystem::path config() const { return root() / "config"; }
    std::filesystem::path runtime() const { return root() / "runtime"; }

private:
    static void put(const std::string& name, const std::optional<std::string>& value) {
        if (value) {
            ASSERT_TRUE(platform::set_variable(name, *value).ok()) << name;
        } else {
            ASSERT_TRUE(platform::remove_variable(name).ok()) << name;
        }
    }

    fixtures::TempFolder m_root;
    std::map<std::string, std::optional<std::string>> m_saved;
};

}  // namespace kelvo::shell::testing
