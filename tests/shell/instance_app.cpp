// A small application with the single-instance and deep-link facilities, for the tests that start
// it more than once. It reads:
//   KELVO_TEST_IDENTIFIER  the application's identifier;
//   KELVO_TEST_REPORT      the file it appends its report lines to;
//   KELVO_TEST_HAND_OVERS  after how many second launches it ends (exit code 0); 0: it asks to end
//                          as soon as it runs;
//   KELVO_TEST_EXIT_LINGER_MS  how long its exit takes (it waits in `ExitRequested`), 0 if unset;
//   KELVO_TEST_STALL_UNTIL  when set, a file: once it runs, its main thread waits until that file
//                          exists (at most a minute), so that hand-overs wait for their answer.
// Report lines: "claiming" as it starts to claim the instance, "ready" once it runs, and
// "launch <hex>" when its own command line holds a deep link (the delivery it would open); for
// each second launch "second main-thread=<0|1>", "cwd <hex>", "arg <hex>" per argument and "end";
// "delivery <hex>" for each deep-link delivery.
// A launch that cannot be built writes "build failed <text>" and ends with exit code 1.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "config/shell_config.h"
#include "config/shell_context.h"
#include "platform/fs.h"
#include "shell/app.h"
#include "shell/deep_link.h"
#include "shell/deep_link_delivery.h"
#include "shell/headless/headless_backend.h"
#include "shell/single_instance.h"

namespace {

using namespace kelvo;

std::string hex(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        out += "0123456789abcdef"[c >> 4];
        out += "0123456789abcdef"[c & 15];
    }
    return out;
}

void report(const std::string& text) {
    std::FILE* out = std::fopen(std::getenv("KELVO_TEST_REPORT"), "ab");
    if (out != nullptr) {
        std::fputs((text + "\n").c_str(), out);
        std::fclose(out);
    }
}

}  // namespace

int main() {
    if (std::getenv("KELVO_TEST_REPORT") == nullptr ||
        std::getenv("KELVO_TEST_IDENTIFIER") == nullptr) {
        return 2;
    }
    const char* hand_overs_text = std::getenv("KELVO_TEST_HAND_OVERS");
    const int hand_overs = hand_overs_text != nullptr ? std::atoi(hand_overs_text) : 1;
    const char* linger_text = std::getenv("KELVO_TEST_EXIT_LINGER_MS");
    const std::chrono::milliseconds linger(linger_text != nullptr ? std::atoi(linger_text) : 0);
    const char* stall_text = std::getenv("KELVO_TEST_STALL_UNTIL");
    const std::optional<std::filesystem::path> stall_until =
        stall_text != nullptr ? std::optional(platform::path_from_utf8(stall_text)) : std::nullopt;

    config::ShellContext context;
    context.config.identifier = std::getenv("KELVO_TEST_IDENTIFIER");
    context.config.plugins.emplace("deep-link", config::deep_link_section());
    context.permissions = config::build_permission_store();

    auto received = std::make_shared<int>(0);
    auto on_second_instance = [received, hand_overs](shell::AppHandle& app,
                                                     std::vector<std::string> arguments,
                                                     std::string working_folder) {
        report(std::string("second main-thread=") + (app.is_main_thread() ? "1" : "0"));
        report("cwd " + hex(working_folder));
        for (const auto& argument : arguments) {
            report("arg " + hex(argument));
        }
        report("end");
        if (auto deep_links = app.facility<shell::DeepLinkFacility>()) {
            deep_links->handle_cli_arguments(arguments);
        }
        if (++*received == hand_overs) {
            app.exit(0);
        }
    };

    shell::headless::HeadlessOptions options;
    options.catch_termination_signals = false;
    shell::AppBuilder builder;
    builder.facility(std::make_shared<shell::SingleInstanceFacility>(on_second_instance))
        .facility(std::make_shared<shell::DeepLinkFacility>())
        .setup([](shell::AppHandle& app) -> Result<void> {
            app.facility<shell::DeepLinkFacility>()->on_open_url(
                [](const std::string& delivery) { report("delivery " + hex(delivery)); });
            return {};
        })
        .backend(std::make_shared<shell::headless::HeadlessBackend>(options));
    report("claiming");
    auto app = builder.build(std::move(context));
    if (!app) {
        report("build failed " + app.error());
        return 1;
    }
    auto on_event = [linger, hand_overs, stall_until](shell::AppHandle& handle,
                                                      const shell::RunEvent& event) {
        if (event.kind() == shell::RunEvent::Kind::Ready) {
            report("ready");
            auto deep_links = handle.facility<shell::DeepLinkFacility>();
            if (auto links = deep_links ? deep_links->launch_links() : std::nullopt) {
                report("launch " + hex(shell::deep_link_delivery(*links)));
            }
            if (hand_overs == 0) {
                handle.exit(0);
            }
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
            while (stall_until && !std::filesystem::exists(*stall_until) &&
                   std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        } else if (event.kind() == shell::RunEvent::Kind::ExitRequested) {
            std::this_thread::sleep_for(linger);
        }
    };
    return app.value().run_return(on_event);
}
