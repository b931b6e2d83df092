// The start of a real window: from process start to the first paint of starting.html in a
// WebKitGTK window, and the resident memory of this process and of the engine's processes once
// the page is shown. Runs on the display it is given (under xvfb-run where there is none);
// prints one line of figures a run.
//
//   bench_gtk_startup [--runs N]   (each run is a new process; the program starts itself again)
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/local_pages.h"
#include "config/shell_context.h"
#include "shell/app.h"
#include "shell/gtk/gtk_backend.h"

namespace {

using namespace kelvo;

// Seconds since boot at which this process started, and now.
double process_start_seconds() {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    // Field 22 (starttime) is the 20th after the command name.
    for (int i = 0; i < 20; ++i) {
        fields >> field;
    }
    return std::stod(field) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double now_since_boot() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// VmRSS of a process in KiB (0 when it is gone).
long rss_kib(const std::string& pid) {
    std::ifstream status("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return 0;
}

// The engine's processes: every child of this process, by name.
std::vector<std::pair<std::string, long>> engine_processes() {
    std::vector<std::pair<std::string, long>> found;
    const std::string self = std::to_string(getpid());
    DIR* proc = opendir("/proc");
    while (dirent* entry = proc ? readdir(proc) : nullptr) {
        const std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat("/proc/" + pid + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto open = text.find('(');
        const auto close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) {
            continue;
        }
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        std::string parent;
        rest >> state >> parent;
        if (parent == self) {
            found.emplace_back(text.substr(open + 1, close - open - 1), rss_kib(pid));
        }
    }
    if (proc) {
        closedir(proc);
    }
    return found;
}

int run_once() {
    const double started = process_start_seconds();
    auto backend = shell::gtk::GtkBackend::create();
    if (!backend) {
        std::fprintf(stderr, "%s\n", backend.error().c_str());
        return 1;
    }
    std::shared_ptr<shell::gtk::GtkBackend> gtk = *backend;
    shell::AppBuilder builder;
    builder.backend(gtk);
    builder.setup([gtk, started](shell::AppHandle& app) -> kelvo::Result<void> {
        auto settings = config::find_window(app.context().config, "main");
        auto window = shell::WindowBuilder::from_config(app, *settings).value().build();
        if (!window) {
            return kelvo::fail(window.error());
        }
        WebKitWebView* view = gtk->web_view("main");
        struct Run {
            shell::AppHandle app;
            double started;
        };
        // Painted: the page has finished loading and the engine has drawn two frames since.
        g_signal_connect_data(
            view, "load-changed",
            G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
                if (event != WEBKIT_LOAD_FINISHED) {
                    return;
                }
                webkit_web_view_call_async_javascript_function(
                    v,
                    "return await new Promise(function (r) { requestAnimationFrame(function () {"
                    " requestAnimationFrame(function () { r(location.href); }); }); });",
                    -1, nullptr, nullptr, nullptr, nullptr,
                    [](GObject* source, GAsyncResult* result, gpointer d) {
                        auto* run = static_cast<Run*>(d);
                        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                            WEBKIT_WEB_VIEW(source), result, nullptr);
                        char* href = value ? jsc_value_to_string(value) : nullptr;
                        const double painted = now_since_boot() - run->started;
                        long engine = 0;
                        std::string names;
                        for (const auto& [name, kib] : engine_processes()) {
                            engine += kib;
                            names += " " + name + "=" + std::to_string(kib / 1024) + "MiB";
                        }
                        std::printf(
                            "first paint of %s: %.0f ms; resident: host %ld MiB, "
                            "engine %ld MiB (%s )\n",
                            href ? href : "?", painted * 1000.0, rss_kib("self") / 1024,
                            engine / 1024, names.c_str());
                        std::fflush(stdout);
                        g_free(href);
                        if (value) {
                            g_object_unref(value);
                        }
                        run->app.exit(0);
                    },
                    data);
            }),
            new Run{app, started}, [](gpointer d, GClosure*) { delete static_cast<Run*>(d); },
            GConnectFlags{});
        return {};
    });
    auto built = builder.build(config::build_shell_context(config::local_page_table()));
    if (!built) {
        std::fprintf(stderr, "%s\n", built.error().c_str());
        return 1;
    }
    return built.value().run_return(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 1;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--runs") {
            runs = std::atoi(argv[i + 1]);
        }
    }
    if (runs <= 1) {
        return run_once();
    }
    for (int i = 0; i < runs; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            execl("/proc/self/exe", argv[0], static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            return 1;
        }
    }
    return 0;
}
