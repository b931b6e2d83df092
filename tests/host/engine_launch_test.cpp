/*
 * Tests how the host reads the engine's launch method from method.json in a folder, builds the
 * engine's environment from the inherited one, and forms the engine's loopback origin. Each method
 * case gets a fresh temporary folder, so no file carries over between cases.
 */
#include "host/engine_launch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "temp_folder.h"

namespace kelvo::host {
namespace {

using platform::Variable;

// Binary and truncating, so the bytes land as given, with no line-ending changes and no old
// content.
void write(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

TEST(LaunchMethod, FromTheMethodFile) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
        const char* method;
    };
    // Only one JSON object whose "method" is a string, with nothing after it, gives its value;
    // anything else gives "node-pair". The value is kept as written (capitals, blanks), with
    // escapes decoded.
    const Case cases[] = {
        {"missing", std::nullopt, "node-pair"},
        {"empty", "", "node-pair"},
        {"byte-order mark", "\xEF\xBB\xBF{\"method\":\"sea\"}", "node-pair"},
        {"array", "[\"sea\"]", "node-pair"},
        {"string", "\"sea\"", "node-pair"},
        {"no member", "{\"mode\":\"sea\"}", "node-pair"},
        {"number", "{\"method\":1}", "node-pair"},
        {"null", "{\"method\":null}", "node-pair"},
        {"trailing text", "{\"method\":\"sea\"} x", "node-pair"},
        {"two values", "{\"method\":\"sea\"}{}", "node-pair"},
        {"not UTF-8", "{\"method\":\"sea\xFF\"}", "node-pair"},
        {"sea", "{\"method\":\"sea\"}", "sea"},
        {"sea with white space around the value", " \n{ \"method\" : \"sea\" }\r\n", "sea"},
        {"capitals", "{\"method\":\"SEA\"}", "SEA"},
        {"padded", "{\"method\":\" sea \"}", " sea "},
        {"other", "{\"method\":\"node-pair\",\"x\":[1]}", "node-pair"},
        {"escaped", "{\"method\":\"s\\u0065a\"}", "sea"},
    };
    for (const auto& c : cases) {
        fixtures::TempFolder folder;
        if (c.file) {
            write(folder.path() / "method.json", *c.file);
        }
        EXPECT_EQ(read_launch_method(folder.path()), c.method) << c.name;
    }
}

// A folder named method.json cannot be read as a file and gives the default.
TEST(LaunchMethod, AFolderInPlaceOfTheFileGivesTheDefault) {
    fixtures::TempFolder folder;
    std::filesystem::create_directory(folder.path() / "method.json");
    EXPECT_EQ(read_launch_method(folder.path()), "node-pair");
}

TEST(EngineEnvironment, ChangesInheritedVariables) {
    platform::EnvironmentBlock inherited;
    inherited.set("PATH", "/usr/bin");
    inherited.set("KELVO_DESKTOP_PORT", "1");
    inherited.set("KELVO_BIND_ADDR", "0.0.0.0");
    inherited.set("KELVO_PUBLIC_APP_URL", "ignored: the reading given wins");
    inherited.set("OTHER", "kept");
    // Inherited variables keep their order and take new values in place; KELVO_BIND_ADDR is
    // dropped; the remaining variables are appended in a fixed order.
    auto env = engine_environment(inherited, 40123, std::filesystem::path("/opt/k/sidecar/assets"),
                                  4242, Variable{Variable::State::Text, " http://x.example/p "});
    std::vector<platform::EnvironmentEntry> expected = {
        {"PATH", "/usr/bin"},
        {"KELVO_DESKTOP_PORT", "40123"},
        {"KELVO_PUBLIC_APP_URL", " http://x.example/p "},
        {"OTHER", "kept"},
        {"KELVO_DESKTOP_ASSETS", "/opt/k/sidecar/assets"},
        {"KELVO_DESKTOP_PARENT_PID", "4242"},
        {"KELVO_DESKTOP_PARENT_WATCH", "stdin"},
#ifdef _WIN32
        {"KELVO_DESKTOP_HOST_OS", "windows"},
#else
        {"KELVO_DESKTOP_HOST_OS", "linux"},
#endif
        {"KELVO_DESKTOP_BUILD_MODE", "release"},
    };
    EXPECT_EQ(env.entries(), expected);
}

TEST(EngineEnvironment, TheBuiltInOriginWhenTheVariableIsNoText) {
    // A variable that is unset or not Unicode gives the built-in app origin; only a Text reading
    // is passed through.
    for (Variable reading : {Variable{}, Variable{Variable::State::NotUnicode, ""}}) {
        auto env = engine_environment({}, 1, "a", 2, reading);
        ASSERT_NE(env.find("KELVO_PUBLIC_APP_URL"), nullptr);
        EXPECT_EQ(*env.find("KELVO_PUBLIC_APP_URL"), "https://kelvo.io");
    }
    // An empty text is passed on as it is.
    auto env = engine_environment({}, 1, "a", 2, Variable{Variable::State::Text, ""});
    EXPECT_EQ(*env.find("KELVO_PUBLIC_APP_URL"), "");
}

TEST(EngineOrigin, IsTheLoopbackAddressAndPort) {
    EXPECT_EQ(engine_origin(8080), "http://127.0.0.1:8080");
    EXPECT_EQ(engine_origin(65535), "http://127.0.0.1:65535");
}

}  // namespace
}  // namespace kelvo::host
