/*
 * Moves the main window, parsing URLs first. Each helper drops the shell's failures and returns
 * quietly on input that does not parse.
 */
#include "host/window_helpers.h"

#include <utility>

#include "url/url.h"

namespace kelvo::host {

void show_local_page(const shell::Window& window, std::string_view page) {
    // The trailing "/" makes the root the base for resolving `page`, so "offline.html" becomes
    // {origin}/offline.html. An unparsable origin does nothing.
    auto root = url::Url::parse(window.app().local_page_origin() + "/");
    if (!root) {
        return;
    }
    auto target = url::Url::parse(page, &*root);
    if (!target) {
        return;
    }
    (void)window.navigate(*target);
}

void navigate_window(const shell::Window& window, std::string_view url) {
    auto target = url::Url::parse(url);
    if (!target) {
        return;
    }
    (void)window.navigate(*target);
}

std::optional<shell::Window> bring_main_window_forward(const shell::AppHandle& app) {
    auto window = app.get_window(kMainWindowLabel);
    if (!window) {
        return std::nullopt;
    }
    (void)window->unminimize();
    (void)window->show();
    (void)window->focus();
    return window;
}

// The string is copied out under the lock, so the caller holds no lock afterwards.
std::optional<std::string> read_last_app_url(LastAppUrl& last) {
    auto lock = last.lock();
    if (lock.poisoned()) {
        return std::nullopt;
    }
    return *lock;
}

}  // namespace kelvo::host
