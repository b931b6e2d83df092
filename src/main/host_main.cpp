#include "main/host_main.h"

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "base/panic.h"
#include "config/local_pages.h"
#include "config/shell_context.h"
#include "connectivity/http_client.h"
#include "host/commands.h"
#include "host/host_log.h"
#include "host/host_os.h"
#include "host/run_events.h"
#include "host/setup.h"
#include "platform/termination.h"
#include "platform/thread.h"
#include "policy/deep_links.h"
#include "shell/app.h"
#include "shell/deep_link.h"
#include "shell/opener.h"
#include "shell/single_instance.h"
#include "shell/window_state.h"

namespace kelvo::host {

namespace {

constexpr std::size_t config_thread_stack = 8 * 1024 * 1024;

// Builds the compiled-in configuration on a thread with a large stack of its own, joined at once.
config::ShellContext build_context_on_own_thread() {
    std::optional<config::ShellContext> context;
    platform::Thread thread = platform::spawn_thread(config_thread_stack, [&context] {
        context.emplace(config::build_shell_context(config::local_page_table()));
    });
    thread.join();
    if (!context) {
        static constexpr char notice[] =
            "kelvo: building the shell context panicked during creation\n";
        std::fputs(notice, stderr);
        shell::end_process(101);
    }
    return std::move(*context);
}

}  // namespace

shell::AppBuilder host_app_builder(std::shared_ptr<shell::Backend> backend) {
    shell::AppBuilder builder;
    builder.backend(std::move(backend));
    // One instance per user: a later launch hands its command line over to
    // `on_second_instance` here and ends.
    builder.facility(std::make_shared<shell::SingleInstanceFacility>(policy::on_second_instance));
    // Deep links.
    builder.facility(std::make_shared<shell::DeepLinkFacility>());
    // Opening URLs in the system browser, with its link-click page script.
    builder.facility(std::make_shared<shell::OpenerFacility>());
    // Each window's size, position and maximized state in ".window-state.json".
    builder.facility(std::make_shared<shell::WindowStateFacility>());
    // The handler of page calls.
    builder.on_command(dispatch_command);
    // The window-event handler.
    builder.on_window_event(handle_window_event);
    // The setup hook.
    builder.setup(setup_host);
    return builder;
}

void host_main(std::shared_ptr<shell::Backend> backend) {
    // A termination request from here on is held until the event loop runs; the loop then ends
    // the host with code 0 (after the engine stop, once there is an engine) instead of the
    // request ending the process in the middle of its start.
    platform::hold_early_termination_requests();

    // 1. The compiled-in configuration.
    config::ShellContext context = build_context_on_own_thread();

    // 2. Where the host log goes, settled once.
    settle_host_log_path(context.config.identifier);

    // 3. The panic hook, from here on every panic reaches the host log first.
    install_log_panic();

    // 4. The start line.
    append_host_log("start os=" + std::string(host_os) + " version=0.1.0");

    // 5. The TLS provider as the process default, and its line.
    append_host_log(connectivity::tls_provider_log_text(connectivity::install_tls_provider()));

    // 6. The shell, assembled.
    shell::AppBuilder builder = host_app_builder(std::move(backend));

    // 7. Build.
    auto built = builder.build(std::move(context));
    if (!built) {
        append_host_log("build failed reason=" + sanitize_log_text(built.error()));
        shell::end_process(1);
    }

    // 8. Run; the event loop ends the process.
    built->run(handle_run_event);
}

void run_host(std::shared_ptr<shell::Backend> backend) {
    try {
        host_main(std::move(backend));
    } catch (...) {
        run_panic_hook(panic_info_from_current_exception());
        shell::end_process(101);
    }
}

}  // namespace kelvo::host
