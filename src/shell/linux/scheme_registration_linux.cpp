#include "platform/fs.h"
#include "shell/file_replace.h"
#include "shell/linux/desktop_entry.h"
#include "shell/linux/xdg.h"
#include "shell/scheme_registration.h"

namespace kelvo::shell {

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
    if (auto written = replace_file(applications / desktop_id, entry.value()); !written) {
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
        auto read = platform::read_file(mimeapps);
        if (!read) {
            // Rewriting a file we could not read would lose the user's other defaults.
            return fail(read.error());
        }
        old_text = std::move(read).value();
    }
    return replace_file(mimeapps,
                        linux_desktop::with_default_application(old_text, mime_types, desktop_id));
}

}  // namespace kelvo::shell
