// Driving an application on the GTK backend from a test's own thread, as a user and a page would:
// work on GTK's main thread, scripts evaluated in a window's top frame, screenshots of the
// display, menu items found by their labels.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/app.h"
#include "shell/gtk/gtk_backend.h"

namespace kelvo::gtk_driver {

using namespace std::chrono_literals;

// Generous: only a broken backend ever waits this long. On a machine loaded several times over
// its cores, a web process's first page has taken more than a minute.
inline constexpr auto kDeadline = 120s;

// Runs `fn` on the application's main thread and waits for its result.
template <typename T>
T on_main(const shell::AppHandle& app, std::function<T()> fn) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    EXPECT_TRUE(app.run_on_main_thread([promise, fn] { promise->set_value(fn()); }).ok());
    EXPECT_EQ(future.wait_for(kDeadline), std::future_status::ready);
    return future.get();
}

// The JSON text of what `script` evaluates to in the top frame of window `label`; "error: ..."
// when the script throws, "timed out" when no answer came within `patience`.
inline std::string eval(const shell::AppHandle& app, shell::gtk::GtkBackend& backend,
                        const std::string& label, const std::string& script,
                        std::chrono::milliseconds patience = kDeadline) {
    using Holder = std::shared_ptr<std::promise<std::string>>;
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    const std::string wrapped = "JSON.stringify((function () { return " + script + "; })())";
    EXPECT_TRUE(app.run_on_main_thread([&backend, label, promise, wrapped] {
                       webkit_web_view_evaluate_javascript(
                           backend.web_view(label), wrapped.c_str(), -1, nullptr, nullptr, nullptr,
                           [](GObject* view, GAsyncResult* result, gpointer data) {
                               std::unique_ptr<Holder> p(static_cast<Holder*>(data));
                               GError* error = nullptr;
                               JSCValue* value = webkit_web_view_evaluate_javascript_finish(
                                   WEBKIT_WEB_VIEW(view), result, &error);
                               std::string text;
                               if (value) {
                                   char* s = jsc_value_to_string(value);
                                   text = s ? s : "";
                                   g_free(s);
                                   g_object_unref(value);
                               } else {
                                   text = std::string("error: ") + (error ? error->message : "?");
                                   g_clear_error(&error);
                               }
                               (*p)->set_value(text);
                           },
                           new Holder(promise));
                   })
                    .ok());
    if (future.wait_for(patience) != std::future_status::ready) {
        return "timed out";
    }
    return future.get();
}

// Waits until `done` holds; false after the deadline.
inline bool wait_until(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// Waits until the script `condition` is true in the top frame of window `label`. Each look waits
// a few seconds for its answer and then asks again, so that one answer that never comes (a page
// busy navigating on a loaded machine) does not use up the whole wait.
inline bool wait_for(const shell::AppHandle& app, shell::gtk::GtkBackend& backend,
                     const std::string& label, const std::string& condition) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < end) {
        if (eval(app, backend, label, "!!(" + condition + ")", 5s) == "true") {
            return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// Saves what the display shows to `path` (PNG).
inline void screenshot(const shell::AppHandle& app, const std::filesystem::path& path) {
    const bool saved = on_main<bool>(app, [path] {
        GdkWindow* root = gdk_get_default_root_window();
        GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                                     gdk_window_get_height(root));
        const bool ok = shot && gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
        if (shot) {
            g_object_unref(shot);
        }
        return ok;
    });
    EXPECT_TRUE(saved) << path;
}

// The item labelled `label` among the menu items under `shell` that open no submenu, found in
// submenus too (a submenu's own item may carry the same label as one of its items).
inline GtkMenuItem* find_item(GtkWidget* shell, const std::string& label) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
    GtkMenuItem* found = nullptr;
    for (GList* l = children; l && !found; l = l->next) {
        if (!GTK_IS_MENU_ITEM(l->data)) {
            continue;
        }
        auto* item = GTK_MENU_ITEM(l->data);
        if (GtkWidget* sub = gtk_menu_item_get_submenu(item)) {
            found = find_item(sub, label);
        } else if (const char* text = gtk_menu_item_get_label(item); text && label == text) {
            found = item;
        }
    }
    g_list_free(children);
    return found;
}

// A key the user presses in the web view of window `label`: the engine waits on the web process
// for it, and so notices a process that does not answer.
inline void press_key(const shell::AppHandle& app, shell::gtk::GtkBackend& backend,
                      const std::string& label) {
    on_main<int>(app, [&] {
        GtkWidget* view = GTK_WIDGET(backend.web_view(label));
        gtk_widget_grab_focus(view);
        GdkEvent* key = gdk_event_new(GDK_KEY_PRESS);
        key->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
        key->key.keyval = GDK_KEY_a;
        key->key.time = GDK_CURRENT_TIME;
        gdk_event_set_device(
            key, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
        gtk_widget_event(view, key);
        gdk_event_free(key);
        return 0;
    });
}

// The pids of the web engine's web processes started for this program.
inline std::vector<pid_t> web_processes() {
    auto parent_of = [](pid_t pid) -> pid_t {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close == std::string::npos) {
            return 0;
        }
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        return parent;
    };
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const pid_t pid = std::stoi(name);
        std::ifstream comm(entry.path() / "comm");
        std::string command;
        std::getline(comm, command);
        if (command.rfind("WebKitWebProces", 0) != 0) {
            continue;
        }
        for (pid_t up = parent_of(pid); up > 1; up = parent_of(up)) {
            if (up == getpid()) {
                found.push_back(pid);
                break;
            }
        }
    }
    return found;
}

// Sends `signal` to the web processes started for this program: SIGKILL ends them as the kernel's
// out-of-memory killer would, SIGSTOP leaves them without an answer. Returns their pids.
inline std::vector<pid_t> signal_web_processes(int signal) {
    const auto processes = web_processes();
    EXPECT_FALSE(processes.empty()) << "no web process found";
    for (const pid_t pid : processes) {
        ::kill(pid, signal);
    }
    return processes;
}

}  // namespace kelvo::gtk_driver
