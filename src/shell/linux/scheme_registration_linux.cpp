#include <cstddef>
#include <string>

#include "platform/fs.h"
#include "shell/file_replace.h"
#include "shell/linux/desktop_entry.h"
#include "shell/linux/xdg.h"
#include "shell/scheme_registration.h"

namespace kelvo::shell {

namespace {

// Bounds of what is read back: a desktop entry is a few lines; a user's mimeapps.list holds a
// line per type that has a default, far below this.
constexpr std::size_t desktop_entry_limit = 64 * 1024;
constexpr std::size_t mimeapps_limit = 1024 * 1024;

// Writes `text` to `file` unless the file already holds exactly that, so that a start that
// changes nothing leaves the file (its time stamps and watchers) alone.
Result<void> write_if_changed(const std::filesystem::path& file, const std::string& text,
                              std::size_t limit) {
    auto current = platform::read_regular_file(file, limit);
    if (current && current.value() == text) {
        return {};
    }
    return replace_file(file, text);
}

}  // namespace

// The desktop entry goes where the user's own applications live, and the defaults into the
// user's own mimeapps.list, which the desktop's URL openers (xdg-open, GIO) consult before any
// system-wide file. Nothing else is run: no desktop database needs rebuilding for a default that
// mimeapps.list names.
Result<void> register_scheme_handler(const SchemeHandler& handler) {
    std::vector<std::string> mime_types;
    for (const auto& scheme : handler.schemes) {
        if (!is_registrable_scheme(scheme)) {
            return fail("not a URL scheme that can be registered: \"" + scheme + "\"");
        }
        mime_types.push_back(linux_desktop::scheme_mime_type(scheme));
    }
    auto entry = linux_desktop::handler_desktop_entry(handler);
    if (!entry) {
        return fail(entry.error());
    }
    auto data = linux_desktop::data_home();
    if (!data) {
        return fail(data.error());
    }
    auto config = linux_desktop::config_home();
    if (!config) {
        return fail(config.error());
    }

    const std::string desktop_id = linux_desktop::handler_desktop_id(handler.identifier);
    const std::filesystem::path applications = data.value() / "applications";
    if (auto made = platform::create_folders(applications); !made) {
        return fail(made.error());
    }
    if (auto written =
            write_if_changed(applications / desktop_id, entry.value(), desktop_entry_limit);
        !written) {
        return fail(written.error());
    }

    if (auto made = platform::create_folders(config.value()); !made) {
        return fail(made.error());
    }
    std::filesystem::path mimeapps = config.value() / "mimeapps.list";
    std::error_code error;
    // A list kept elsewhere and linked here (as dotfile managers do) is updated where it lives.
    auto status = std::filesystem::symlink_status(mimeapps, error);
    if (std::filesystem::is_symlink(status)) {
        mimeapps = std::filesystem::canonical(mimeapps, error);
        status = std::filesystem::status(mimeapps, error);
    }
    if (error && status.type() != std::filesystem::file_type::not_found) {
        return fail(platform::utf8_from_path(mimeapps) + ": " + error.message());
    }
    const bool present = status.type() != std::filesystem::file_type::not_found;
    std::string old_text;
    if (present) {
        // Only a regular file of a sensible size: a pipe or a device here must not stall the
        // start or fill the memory.
        auto read = platform::read_regular_file(mimeapps, mimeapps_limit);
        if (!read) {
            // Rewriting a file we could not read would lose the user's other defaults.
            return fail(platform::utf8_from_path(mimeapps) + ": " + read.error());
        }
        old_text = std::move(read).value();
    }
    std::string new_text =
        linux_desktop::with_default_application(old_text, mime_types, desktop_id);
    if (present && new_text == old_text) {
        return {};
    }
    return replace_file(mimeapps, new_text);
}

}  // namespace kelvo::shell
