// The opener facility: opening URLs with the system's default handler (see system_opener.h),
// for the application and, through the facility's command and its page script, for pages.
//
// Page script: every top-level document gets `link_click_script`, which hands qualifying link
// clicks to the command "opener.open_url" with the argument {"url": <the link's address>} when the
// shell lets the page call it (`command_allowed_query`), and otherwise leaves them to the web view
// (and so to the window's new-window hook). The command itself opens only http, https, mailto and
// tel URLs, and answers null or the reason it could not open the URL.
//
// Every start of the system's opener draws on one budget (`OpenerBudget`, by default the
// process's own): a request beyond it is dropped with an error, as a failed opener is.
//
// The system's opener never runs inside the caller: it is started from the event loop, after
// the caller (a navigation hook, a web view's message handler) has returned. On Windows it may
// pump window messages or show a modal "How do you want to open this?" dialog, which a web
// view's event handler must not do.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/facility.h"
#include "shell/opener_budget.h"

namespace kelvo::shell {

struct OpenerOptions {
    // A program to start with the URL instead of the system's opener.
    std::optional<std::filesystem::path> program;
    // Opens a URL in place of the system's opener and of `program`.
    std::function<Result<void>(const std::string& url)> open;
    // The budget the starts draw on; none: the process's own (`OpenerBudget::process_wide`).
    std::shared_ptr<OpenerBudget> budget;
};

class OpenerFacility final : public Facility {
public:
    static constexpr std::string_view facility_name = "opener";
    static constexpr std::string_view open_url_command = "open_url";

    explicit OpenerFacility(OpenerOptions options = {});

    std::string_view name() const override { return facility_name; }
    Result<void> on_build(AppHandle& app) override;

    // Opens `url` with the system's default handler, from the event loop once the caller has
    // returned (at once when the application has no loop yet). Fails when `url` cannot be
    // opened, the budget is spent or the loop has ended; what the opener itself comes to is not
    // waited for. Any thread.
    Result<void> open_url(std::string_view url) const;

    // The page script that hands link clicks to `open_url_command`.
    static std::string_view link_click_script();

    std::vector<InitScript> page_scripts() const override;
    bool on_command(Invoke& invoke) override;

private:
    // Opens `url` now.
    Result<void> open_now(const std::string& url) const;
    // Takes a start from the budget; fails, naming `url`, when none is left.
    Result<void> take_start(std::string_view url) const;

    OpenerOptions m_options;
    // The application, whose loop starts the opener; set when it is built.
    std::shared_ptr<AppHandle> m_app;
};

// The URL a page may have the opener open: `url` serialized, when it parses and its scheme is
// http, https, mailto or tel.
std::optional<std::string> page_openable_url(std::string_view url);

}  // namespace kelvo::shell
