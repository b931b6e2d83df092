/*
 * Implements the deep-link facility. `on_build` reads the configured schemes, the identifier and
 * the display name, and records a launch link from the command line. `handle_cli_arguments` turns
 * a later command line into the current link and passes it to the handler. `register_all` hands
 * the recorded names and schemes to the scheme registration. One mutex guards every field set
 * after construction, and the accessors return copies taken under it; until `on_build` has run,
 * the scheme list is empty, so no command line yields a link.
 */
#include "shell/deep_link.h"

#include "config/shell_config.h"
#include "platform/exe_path.h"
#include "shell/app.h"
#include "shell/command_line.h"
#include "shell/scheme_registration.h"

namespace kelvo::shell {

DeepLinkFacility::DeepLinkFacility(DeepLinkOptions options) : m_options(std::move(options)) {}

Result<void> DeepLinkFacility::on_build(AppHandle& app) {
    const config::ShellConfig& config = app.context().config;
    auto settings = config::deep_link_settings(config);
    // A malformed section fails before any field is touched, so the facility keeps its empty
    // defaults.
    if (!settings) {
        return fail("the deep-link settings cannot be used: " + settings.error());
    }
    const std::vector<std::string> arguments =
        m_options.arguments ? *m_options.arguments : command_line_arguments();
    std::lock_guard lock(m_mutex);
    m_schemes = settings.value().desktop_schemes;
    m_identifier = config.identifier;
    // Without a product name, the identifier doubles as the display name.
    m_display_name = config.product_name.value_or(config.identifier);
    if (auto link = link_from_arguments(arguments, m_schemes)) {
        // The launch and current links start out equal; only `handle_cli_arguments` changes
        // `m_current` later, and nothing here changes `m_launch` again.
        m_launch = std::vector<url::Url>{*link};
        m_current = m_launch;
    }
    return {};
}

std::vector<std::string> DeepLinkFacility::schemes() const {
    std::lock_guard lock(m_mutex);
    return m_schemes;
}

std::optional<std::vector<url::Url>> DeepLinkFacility::launch_links() const {
    std::lock_guard lock(m_mutex);
    return m_launch;
}

std::optional<std::vector<url::Url>> DeepLinkFacility::current() const {
    std::lock_guard lock(m_mutex);
    return m_current;
}

void DeepLinkFacility::on_open_url(DeepLinkHandler handler) {
    std::lock_guard lock(m_mutex);
    m_handler = std::move(handler);
}

bool DeepLinkFacility::handle_cli_arguments(const std::vector<std::string>& arguments) {
    DeepLinkHandler handler;
    std::vector<url::Url> links;
    {
        std::lock_guard lock(m_mutex);
        auto link = link_from_arguments(arguments, m_schemes);
        if (!link) {
            return false;
        }
        links.push_back(std::move(*link));
        // Each found link replaces the current one; links are not accumulated.
        m_current = links;
        handler = m_handler;
    }
    // The handler runs without the lock, so that it may ask for the current link.
    if (handler) {
        handler(deep_link_delivery(links));
    }
    return true;
}

Result<void> DeepLinkFacility::register_all() const {
    SchemeHandler handler;
    {
        std::lock_guard lock(m_mutex);
        handler.identifier = m_identifier;
        handler.display_name = m_display_name;
        handler.schemes = m_schemes;
    }
    // With no configured schemes, registration is skipped and counts as success, without looking
    // up the executable.
    if (handler.schemes.empty()) {
        return {};
    }
    // An executable given in the options wins; otherwise a failed lookup of the running executable
    // fails the registration.
    if (m_options.executable) {
        handler.executable = *m_options.executable;
    } else {
        auto executable = platform::executable_path();
        if (!executable) {
            return fail(executable.error());
        }
        handler.executable = std::move(executable).value();
    }
    return register_scheme_handler(handler);
}

}  // namespace kelvo::shell
