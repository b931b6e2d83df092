/*
 * Tests the window state file: serialize_window_states writes a map from window label to
 * WindowStateRecord as JSON indented by two spaces, with members in field order, and
 * parse_window_states reads that text back. read_window_states and write_window_states move the
 * same map to and from disk. Parsing yields nothing when the text is not a JSON object, and drops
 * only a window whose record is incomplete or has a mistyped member. Writing creates missing
 * folders and leaves only the target file behind, whether it succeeds or fails.
 */
#include "shell/window_state_file.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "temp_folder.h"

namespace kelvo::shell {
namespace {

// Field order matches main_text: width, height, x, y, prev_x, prev_y, then the four flags; x = -8
// checks that a negative position survives.
const WindowStateRecord main_record{1280, 800, -8, 30, 100, 120, true, true, true, false};

constexpr std::string_view main_text = R"({
  "main": {
    "width": 1280,
    "height": 800,
    "x": -8,
    "y": 30,
    "prev_x": 100,
    "prev_y": 120,
    "maximized": true,
    "visible": true,
    "decorated": true,
    "fullscreen": false
  }
})";

TEST(WindowStateFile, WritesMembersInTheirOrderWithTwoSpaces) {
    EXPECT_EQ(serialize_window_states({{"main", main_record}}), main_text);
    // An empty map gives an empty object with no line breaks.
    EXPECT_EQ(serialize_window_states({}), "{}");
}

TEST(WindowStateFile, ReadsWhatItWrites) {
    const WindowStates states{
        {"main", main_record},
        {"other", {1, 2, -2147483647 - 1, 2147483647, 0, 0, false, false, false, true}}};
    EXPECT_EQ(parse_window_states(serialize_window_states(states)), states);
}

TEST(WindowStateFile, MalformedTextGivesNoRecords) {
    // Empty text, a cut-off literal, an array, a bare string, an unclosed object, text trailing a
    // valid object, and a byte that cannot occur in UTF-8.
    const char* cases[] = {"", "nul", "[]", "\"main\"", "{", R"({"main": {}} x)", "\xff"};
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(parse_window_states(text).empty());
    }
}

// The spoils: a width of -1 and one of 2^32, both outside the unsigned 32-bit range; a fractional
// height; an x one below the int32 minimum; a quoted number; a missing member, with its comma
// removed too so the JSON stays valid; and a number or null where a bool belongs.
TEST(WindowStateFile, LeavesOutOnlyTheMalformedWindow) {
    // Each case spoils one member of window "bad"; window "main" stays readable.
    const std::pair<const char*, const char*> spoils[] = {
        {"\"width\": 1280", "\"width\": -1"},
        {"\"width\": 1280", "\"width\": 4294967296"},
        {"\"height\": 800", "\"height\": 800.5"},
        {"\"x\": -8", "\"x\": -2147483649"},
        {"\"y\": 30", "\"y\": \"30\""},
        {"\"prev_y\": 120,", ""},
        {"\"maximized\": true", "\"maximized\": 1"},
        {"\"fullscreen\": false", "\"fullscreen\": null"},
    };
    // Dropping the first and last characters strips the outer braces, leaving the "main" member
    // text so that two copies can be joined inside one new object.
    const std::string good(main_text.substr(1, main_text.size() - 2));  // the "main" member
    for (const auto& [from, to] : spoils) {
        SCOPED_TRACE(to);
        std::string bad = good;
        // 6 is the length of "main" with its two quotes.
        bad.replace(bad.find("\"main\""), 6, "\"bad\"");
        bad.replace(bad.find(from), std::string_view(from).size(), to);
        const WindowStates states = parse_window_states("{" + good + "," + bad + "}");
        EXPECT_EQ(states, (WindowStates{{"main", main_record}}));
    }
    // A window whose value is not an object is dropped like any other malformed window, so both
    // members here give an empty map rather than a parse failure.
    EXPECT_EQ(parse_window_states(R"({"main": [], "x": 3})"), WindowStates{});
}

TEST(WindowStateFile, MissingFileGivesNoRecordsAndWritingCreatesItsFolder) {
    fixtures::TempFolder temp;
    // Two folder levels that do not exist yet, so that the write has to create them.
    const auto file = temp.path() / "a" / "b" / ".window-state.json";
    EXPECT_TRUE(read_window_states(file).empty());

    ASSERT_TRUE(write_window_states(file, {{"main", main_record}}).ok());
    EXPECT_EQ(platform::read_file(file).value(), main_text);
    EXPECT_EQ(read_window_states(file), (WindowStates{{"main", main_record}}));
    // Only the file itself remains: the temporary one was renamed over it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST(WindowStateFile, WriteFailureLeavesNothingBehind) {
    fixtures::TempFolder temp;
    // A folder where the file should be cannot be replaced by a file.
    const auto file = temp.path() / ".window-state.json";
    // The "inside" entry keeps the folder non-empty, so it cannot be removed to make room for the
    // file.
    std::filesystem::create_directories(file / "inside");
    EXPECT_FALSE(write_window_states(file, {{"main", main_record}}).ok());
    EXPECT_TRUE(std::filesystem::is_directory(file));
    // The single entry is the folder itself, so no temporary file was left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp.path()),
                            std::filesystem::directory_iterator()),
              1);
}

}  // namespace
}  // namespace kelvo::shell
