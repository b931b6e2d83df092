// The opener facility: opening URLs with the system's default handler (see system_opener.h),
// for the application and, through the facility's command and its page script, for pages.
//
// Page script: every top-level document gets `link_click_script`, which hands qualifying link
// clicks to the command "opener.open_url" with the argument {"url": <the link's address>} when the
// shell lets the page call it (`command_allowed_query`), and otherwise leaves them to the web view
// (and so to the window's new-window hook). The command itself opens only http, https, mailto and
// tel URLs, and answers null or the reason it could not open the URL.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/facility.h"

namespace kelvo::shell {

struct OpenerOptions {
    // A program to start with the URL instead of the system's opener.
    std::optional<std::filesystem::path> program;
};

class OpenerFacility final : public Facility {
public:
    static constexpr std::string_view facility_name = "opener";
    static constexpr std::string_view open_url_command = "open_url";

    explicit OpenerFacility(OpenerOptions options = {}) : m_options(std::move(options)) {}

    std::string_view name() const override { return facility_name; }

    // Opens `url` with the system's default handler. Any thread.
    Result<void> open_url(std::string_view url) const;

    // The page script that hands link clicks to `open_url_command`.
    static std::string_view link_click_script();

    std::vector<InitScript> page_scripts() const override;
    bool on_command(Invoke& invoke) override;

private:
    OpenerOptions m_options;
};

// The URL a page may have the opener open: `url` serialized, when it parses and its scheme is
// http, https, mailto or tel.
std::optional<std::string> page_openable_url(std::string_view url);

}  // namespace kelvo::shell
