// Launching the scanning engine: which program, with which argument, working folder, environment
// and standard handles. Afterwards the host reaches the engine only over its loopback interface
// and stops it at exit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "shell/app.h"

namespace kelvo::host {

// The engine program, in the folder of the host executable.
#ifdef _WIN32
inline constexpr std::string_view engine_program_name = "kelvo-scanner-server.exe";
#else
inline constexpr std::string_view engine_program_name = "kelvo-scanner-server";
#endif
// The engine's resource folder, in the shell's resource directory, and what it holds.
inline constexpr std::string_view engine_resource_folder_name = "sidecar";
inline constexpr std::string_view launch_method_file_name = "method.json";
// A method file holds one short JSON object; anything larger is not one and is not read whole.
inline constexpr std::size_t launch_method_file_limit = 64 * 1024;
inline constexpr std::string_view engine_script_name = "server.cjs";
inline constexpr std::string_view engine_assets_name = "assets";
// The launch methods: the default one runs the script, "sea" (a self-contained engine) takes no
// argument.
inline constexpr std::string_view default_launch_method = "node-pair";
inline constexpr std::string_view scriptless_launch_method = "sea";

// The launch method named by "method.json" in `engine_resource_folder`: the string value of the
// top-level object's member "method", exactly as written. "node-pair" when the file is missing or
// unreadable, is not a regular file (a pipe, a device), is larger than
// `launch_method_file_limit`, is not UTF-8, starts with a byte-order mark, is not one JSON value,
// or holds no such member of string type. Never fails.
std::string read_launch_method(const std::filesystem::path& engine_resource_folder);

// The engine's environment: `inherited` with, in this order, KELVO_DESKTOP_PORT,
// KELVO_DESKTOP_ASSETS, KELVO_DESKTOP_PARENT_PID, KELVO_DESKTOP_PARENT_WATCH ("stdin"),
// KELVO_PUBLIC_APP_URL (`public_app_url` exactly as read when it is text, else the built-in
// default origin), KELVO_DESKTOP_HOST_OS and KELVO_DESKTOP_BUILD_MODE ("release") set, and
// KELVO_BIND_ADDR removed.
platform::EnvironmentBlock engine_environment(platform::EnvironmentBlock inherited,
                                              std::uint16_t port,
                                              const std::filesystem::path& assets_folder,
                                              std::uint32_t parent_pid,
                                              const platform::Variable& public_app_url);

// What a launch is started from: the folder of the host executable (the engine program's folder
// and its working folder) and the shell's resource directory.
struct EngineLaunchPlace {
    std::filesystem::path executable_folder;
    std::filesystem::path resource_dir;
};

// The process the engine launch would start from `place`, for `port`, with the current process's
// environment and KELVO_PUBLIC_APP_URL read now.
platform::ProcessOptions engine_process_options(const EngineLaunchPlace& place, std::uint16_t port);

// Launches the engine for `port`: finds the executable's folder and the shell's resource
// directory, then starts the program with `engine_process_options`. Fails with a reason text: the
// system's error, "the application has no directory", or the shell's error. Logs nothing.
Result<platform::Process> launch_engine(const shell::AppHandle& app, std::uint16_t port);

// "http://127.0.0.1:{port}".
std::string engine_origin(std::uint16_t port);

}  // namespace kelvo::host
