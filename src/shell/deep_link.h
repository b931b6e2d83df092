// The deep-link facility: links of the application's own URL schemes.
//
// - The links the program was started with: its lone argument, when that parses as a URL of a
//   configured scheme (the system starts the program this way when such a link is opened).
// - Links that arrive later, from a second launch's command line (`handle_cli_arguments`): the
//   same rule, after which the link becomes the current link and goes to the handler, as the JSON
//   text of an array of URL strings (a delivery).
// - Registration of every configured scheme for the current user (`register_all`).
//
// The schemes come from the configuration's deep-link section (`config::deep_link_settings`).
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/deep_link_delivery.h"
#include "shell/facility.h"

namespace kelvo::shell {

// Called on the main thread with each delivery.
using DeepLinkHandler = std::function<void(const std::string& delivery)>;

struct DeepLinkOptions {
    // The program's command line; by default the process's own.
    std::optional<std::vector<std::string>> arguments;
    // The program that registration names; by default the running executable.
    std::optional<std::filesystem::path> executable;
};

class DeepLinkFacility final : public Facility {
public:
    static constexpr std::string_view facility_name = "deep-link";

    explicit DeepLinkFacility(DeepLinkOptions options = {});

    std::string_view name() const override { return facility_name; }

    // Reads the configured schemes and the launch link. A deep-link section of the wrong shape
    // fails the build.
    Result<void> on_build(AppHandle& app) override;

    // The schemes the application handles.
    std::vector<std::string> schemes() const;
    // The links the program was started with: a list of one, or nothing. Fixed for the run.
    std::optional<std::vector<url::Url>> launch_links() const;
    // The latest link: the launch link until a later launch hands one over. Any thread.
    std::optional<std::vector<url::Url>> current() const;

    // Sets the handler of later links, replacing the previous one.
    void on_open_url(DeepLinkHandler handler);

    // A later launch's command line (main thread): when it carries a link by the rule of
    // `link_from_arguments`, the link becomes the current one and is delivered to the handler;
    // anything else delivers nothing. True when a link was found.
    bool handle_cli_arguments(const std::vector<std::string>& arguments);

    // Registers every configured scheme for the current user, naming the program as its handler.
    Result<void> register_all() const;

private:
    DeepLinkOptions m_options;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_schemes;
    std::string m_identifier;
    std::string m_display_name;
    std::optional<std::vector<url::Url>> m_launch;
    std::optional<std::vector<url::Url>> m_current;
    DeepLinkHandler m_handler;
};

}  // namespace kelvo::shell
