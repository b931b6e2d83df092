/*
 * Reads, parses, serializes and writes the window-state file. Reading caps the file at
 * `window_state_file_limit`, then parses without exceptions. Each window member becomes a record,
 * and a malformed member is dropped without affecting the others. Writing emits records in the
 * map's sorted label order, with each record's members in a fixed order because `ordered_json`
 * keeps insertion order. It then creates the folder and replaces the file whole.
 */
#include "shell/window_state_file.h"

#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/fs.h"
#include "shell/file_replace.h"

namespace kelvo::shell {
namespace {

using Json = nlohmann::ordered_json;

// Gives nullopt when the member is missing, is not an integer (800.0 is a float and fails), or
// does not fit `T`.
template <typename T>
std::optional<T> integer_member(const Json& object, const char* name) {
    auto found = object.find(name);
    if (found == object.end() || !found->is_number_integer()) {
        return std::nullopt;
    }
    // Both integer kinds compare safely against the target's limits through 64-bit values.
    if (found->is_number_unsigned()) {
        // nlohmann stores non-negative literals as unsigned, so this path only needs the upper
        // bound; e.g. 5000000000 for a `uint32_t` width exceeds 4294967295 and fails.
        auto value = found->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
            return std::nullopt;
        }
        return static_cast<T>(value);
    }
    // Only negative literals reach here; e.g. -1 for a `uint32_t` width is below its minimum 0 and
    // fails.
    auto value = found->get<std::int64_t>();
    if (value < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        value > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        return std::nullopt;
    }
    return static_cast<T>(value);
}

std::optional<bool> bool_member(const Json& object, const char* name) {
    auto found = object.find(name);
    if (found == object.end() || !found->is_boolean()) {
        return std::nullopt;
    }
    return found->get<bool>();
}

// Every one of the ten members is required, and one bad member rejects the whole record; extra
// members are ignored.
std::optional<WindowStateRecord> record_from(const Json& object) {
    if (!object.is_object()) {
        return std::nullopt;
    }
    auto width = integer_member<std::uint32_t>(object, "width");
    auto height = integer_member<std::uint32_t>(object, "height");
    auto x = integer_member<std::int32_t>(object, "x");
    auto y = integer_member<std::int32_t>(object, "y");
    auto prev_x = integer_member<std::int32_t>(object, "prev_x");
    auto prev_y = integer_member<std::int32_t>(object, "prev_y");
    auto maximized = bool_member(object, "maximized");
    auto visible = bool_member(object, "visible");
    auto decorated = bool_member(object, "decorated");
    auto fullscreen = bool_member(object, "fullscreen");
    if (!width || !height || !x || !y || !prev_x || !prev_y || !maximized || !visible ||
        !decorated || !fullscreen) {
        return std::nullopt;
    }
    return WindowStateRecord{*width,  *height,    *x,       *y,         *prev_x,
                             *prev_y, *maximized, *visible, *decorated, *fullscreen};
}

}  // namespace

WindowStates parse_window_states(std::string_view text) {
    // Without exceptions, malformed text yields a discarded value, which is not an object, so the
    // result is empty rather than an error.
    Json document = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    WindowStates states;
    if (!document.is_object()) {
        return states;
    }
    for (const auto& [label, value] : document.items()) {
        // A non-record value under a label is skipped; other labels still load.
        if (auto record = record_from(value)) {
            states.insert_or_assign(label, *record);
        }
    }
    return states;
}

std::string serialize_window_states(const WindowStates& states) {
    Json document = Json::object();
    for (const auto& [label, record] : states) {
        Json entry = Json::object();
        entry["width"] = record.width;
        entry["height"] = record.height;
        entry["x"] = record.x;
        entry["y"] = record.y;
        entry["prev_x"] = record.prev_x;
        entry["prev_y"] = record.prev_y;
        entry["maximized"] = record.maximized;
        entry["visible"] = record.visible;
        entry["decorated"] = record.decorated;
        entry["fullscreen"] = record.fullscreen;
        document[label] = std::move(entry);
    }
    // Labels are the shell's (ASCII); a label that is not UTF-8 is written with U+FFFD rather
    // than failing the whole file.
    return document.dump(2, ' ', false, Json::error_handler_t::replace);
}

WindowStates read_window_states(const std::filesystem::path& file) {
    // A pipe, a device or an oversized file counts as a missing one: it must not stall or flood
    // the start.
    auto text = platform::read_regular_file(file, window_state_file_limit);
    // Missing, unreadable, non-regular or oversized files all give no records, so the start
    // proceeds with defaults.
    if (!text) {
        return {};
    }
    return parse_window_states(text.value());
}

Result<void> write_window_states(const std::filesystem::path& file, const WindowStates& states) {
    // The folder must exist before the replacement; on failure the existing file is left
    // untouched.
    auto folder = platform::create_folders(file.parent_path());
    if (!folder) {
        return fail(folder.error());
    }
    return replace_file(file, serialize_window_states(states));
}

}  // namespace kelvo::shell
