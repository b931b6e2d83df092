// Helpers for tests that run host code on a headless application.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "config/constants.h"
#include "config/shell_config.h"
#include "config/window_icon.h"
#include "tests/shell/harness.h"

namespace kelvo::host::test_support {

using shell::test_support::kDeadline;
using shell::test_support::RunningApp;

// A context with the product's window settings under the label "main" (created at start), the
// product's window icon, identifier and deep-link scheme, and nothing else of the product's.
inline config::ShellContext host_context(bool create_main = true) {
    config::ShellContext context = shell::test_support::context_with(
        {shell::test_support::window_config("main", create_main)});
    context.config.identifier = std::string(config::identifier);
    context.config.product_name = std::string(config::product_name);
    context.config.plugins.emplace("deep-link", config::deep_link_section());
    context.window_icon = config::RgbaImage{config::ImageBytes::borrowed(config::WINDOW_ICON_RGBA),
                                            config::window_icon_width, config::window_icon_height};
    return context;
}

// Waits until `done` holds; false after the deadline.
inline bool wait_until(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// The current URL of window `label` as the headless web view shows it, or "" before a load.
inline std::string shown(RunningApp& running, const std::string& label) {
    auto document = running.backend->document(label);
    if (!document.ok() || !document.value()) {
        return "";
    }
    return document.value()->url.href();
}

// Waits until window `label` shows `href`; navigations commit on the main thread.
inline bool wait_for_url(RunningApp& running, const std::string& label, const std::string& href) {
    return wait_until([&] { return shown(running, label) == href; });
}

}  // namespace kelvo::host::test_support
