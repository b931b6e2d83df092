/*
 * Builds and starts the engine process. launch_engine finds the executable's folder and the
 * resource directory. engine_process_options turns these into the program, its argument, the
 * environment and the working folder. read_launch_method decides whether the script path is
 * passed. engine_environment sets the engine's variables over the inherited environment block.
 */
#include "host/engine_launch.h"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "config/constants.h"
#include "host/host_os.h"
#include "platform/exe_path.h"
#include "platform/fs.h"

namespace kelvo::host {

namespace {

// Checks run in order: valid UTF-8, no byte-order mark, one JSON object, a string member "method".
// Any failure gives nullopt, which the caller replaces with the default.
std::optional<std::string> method_from_text(const std::string& text) {
    if (!utf8::is_valid(text)) {
        return std::nullopt;
    }
    // A byte-order mark is not JSON; the parser would skip it otherwise.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return std::nullopt;
    }
    // With exceptions off, bad input such as "{" or trailing text yields a discarded value instead
    // of throwing.
    nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_object()) {
        return std::nullopt;
    }
    auto member = value.find("method");
    // A member that is present but not a string, e.g. {"method": 1}, counts as missing.
    if (member == value.end() || !member->is_string()) {
        return std::nullopt;
    }
    // Returned as written, without trimming or case folding, so "SEA" is not the scriptless
    // method.
    return member->get<std::string>();
}

std::filesystem::path child(const std::filesystem::path& folder, std::string_view name) {
    return folder / platform::path_from_utf8(name);
}

}  // namespace

std::string read_launch_method(const std::filesystem::path& engine_resource_folder) {
    // Only a regular file of a few kilobytes: a pipe or a device there must not stall or flood
    // the start; it counts as a missing file.
    auto text = platform::read_regular_file(child(engine_resource_folder, launch_method_file_name),
                                            launch_method_file_limit);
    if (!text) {
        return std::string(default_launch_method);
    }
    // A file that parses but names no usable method also falls back to "node-pair".
    return method_from_text(*text).value_or(std::string(default_launch_method));
}

platform::EnvironmentBlock engine_environment(platform::EnvironmentBlock inherited,
                                              std::uint16_t port,
                                              const std::filesystem::path& assets_folder,
                                              std::uint32_t parent_pid,
                                              const platform::Variable& public_app_url) {
    // The block is taken by value so the caller can move the current environment in; each set
    // below overwrites any inherited variable of the same name.
    platform::EnvironmentBlock env = std::move(inherited);
    env.set("KELVO_DESKTOP_PORT", std::to_string(port));
    env.set("KELVO_DESKTOP_ASSETS", platform::utf8_from_path(assets_folder));
    env.set("KELVO_DESKTOP_PARENT_PID", std::to_string(parent_pid));
    env.set("KELVO_DESKTOP_PARENT_WATCH", "stdin");
    // Only a Text reading passes through unchanged; an unset variable, or one in any other state,
    // gives the built-in default origin.
    env.set("KELVO_PUBLIC_APP_URL", public_app_url.state == platform::Variable::State::Text
                                        ? std::string_view(public_app_url.text)
                                        : config::default_app_origin);
    env.set("KELVO_DESKTOP_HOST_OS", host_os);
    env.set("KELVO_DESKTOP_BUILD_MODE", "release");
    // Removed so that a bind address in the host's own environment does not reach the engine.
    env.remove("KELVO_BIND_ADDR");
    return env;
}

platform::ProcessOptions engine_process_options(const EngineLaunchPlace& place,
                                                std::uint16_t port) {
    std::filesystem::path resources = child(place.resource_dir, engine_resource_folder_name);
    platform::ProcessOptions options;
    options.program = child(place.executable_folder, engine_program_name);
    // Every method other than exactly "sea", the default included, gets the script path as its one
    // argument, e.g. "node-pair" gives "<resources>/server.cjs".
    if (read_launch_method(resources) != scriptless_launch_method) {
        options.arguments.push_back(platform::utf8_from_path(child(resources, engine_script_name)));
    }
    // KELVO_PUBLIC_APP_URL and the current environment are read each time the options are built,
    // so each launch sees the values of that moment.
    options.environment = engine_environment(
        platform::EnvironmentBlock::current(), port, child(resources, engine_assets_name),
        platform::current_process_id(), platform::read_variable("KELVO_PUBLIC_APP_URL"));
    options.working_folder = place.executable_folder;
    // Whatever the engine starts itself ends with it: the exit stops the engine outright, and it
    // gets no chance to stop its own helpers.
    options.tree = platform::ProcessTree::WholeTree;
    return options;
}

Result<platform::Process> launch_engine(const shell::AppHandle& app, std::uint16_t port) {
    auto executable = platform::executable_path();
    if (!executable) {
        return fail(executable.error());
    }
    // A bare file name has no parent; that fails the launch rather than leaving an empty working
    // folder.
    if (!executable->has_parent_path()) {
        return fail("the application has no directory");
    }
    EngineLaunchPlace place;
    place.executable_folder = executable->parent_path();
    auto resources = app.resource_dir();
    if (!resources) {
        return fail(resources.error());
    }
    place.resource_dir = std::move(resources).value();
    // A spawn failure is returned as the spawner reports it.
    return platform::spawn_process(engine_process_options(place, port));
}

std::string engine_origin(std::uint16_t port) {
    return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace kelvo::host
