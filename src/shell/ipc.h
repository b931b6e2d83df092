// IPC between page scripts and the application.
//
// Every page of every web view gets a global object named by `ipc_global_name` whose
// `invoke(command, args)` sends a command call to the application and returns a promise. A call
// carries the command's name, an argument object (JSON) and, from the engine, the URL of the
// calling page. On the main thread the shell then:
//   1. checks the call against the permission store of the context and the capabilities added so
//      far (window label, page URL against remote URL patterns, whether the page is a local page);
//      a refused call is rejected with `command_not_allowed_error` and goes no further;
//   2. rejects arguments that are not a JSON object (none at all count as an empty object) with
//      `invalid_argument_error` for the key "args";
//   3. hands a facility's command ("<facility>.<command>", see `facility_command`) to that
//      facility, and any other command to the application's command handler;
//   4. rejects a call that nobody handled with `command_not_found_error`.
// The promise is resolved with the value a handler answers, or rejected with its error value.
// One command is the shell's own and skips all of this: `command_allowed_query`.
// Handlers decode their arguments through `Invoke`, which answers decoding failures with the
// shell's own texts (`missing_state_error`, `invalid_argument_error`).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace kelvo::shell {

class AppHandle;
class Window;

namespace detail {
struct InvokeState;
class AppCore;
}  // namespace detail

// The name of the page global that carries `invoke`.
inline constexpr std::string_view ipc_global_name = "__KELVO_IPC__";
// How a page names a facility's command: the facility's name, ".", the command's name
// ("opener.open_url"). A name without a "." is the application's. Page scripts of facilities get
// their command names from `facility_command`, the dispatcher reads them with
// `split_facility_command`.
inline constexpr char facility_command_separator = '.';

std::string facility_command(std::string_view facility, std::string_view command);

struct FacilityCommandName {
    std::string_view facility;
    std::string_view command;
};
// The facility and command of `name`, split at its first "."; nothing when it has none.
std::optional<FacilityCommandName> split_facility_command(std::string_view name);

// The shell's own query, which the permission store does not govern: "may the calling page call
// this command?". Arguments {"command": <a command's name>}; answered true or false for the
// calling window and page (a malformed call is rejected with `invalid_argument_error`). A page
// script asks it before it takes over what the web view would otherwise do with a click.
inline constexpr std::string_view command_allowed_query = "shell.command_allowed";

// The shell's own error texts.
std::string command_not_allowed_error(std::string_view command);
std::string command_not_found_error(std::string_view command);
std::string missing_state_error(std::string_view command, std::string_view key);
std::string invalid_argument_error(std::string_view command, std::string_view key,
                                   std::string_view reason);
std::string unanswered_error(std::string_view command);

// What a page's promise settles with.
struct IpcReply {
    bool ok = false;
    nlohmann::json value;
};

// One command call. Copies share the call: it is answered once, from any thread; later answers
// are ignored. A call that is dropped unanswered is rejected with `unanswered_error`, so that no
// page waits for ever.
class Invoke {
public:
    // The command's own name, without a facility prefix.
    const std::string& command() const;
    // The facility named by the prefix, when there is one.
    const std::optional<std::string>& facility() const;
    // The argument object (an empty object when the page gave none).
    const nlohmann::json& args() const;
    // The window whose web view made the call.
    const Window& window() const;
    AppHandle app() const;

    // The value registered in managed state under T, or the shell's missing-state error naming
    // `key` and the command.
    template <typename T>
    Result<std::shared_ptr<T>> state(std::string_view key) const {
        if (auto value = state_value(typeid(T))) {
            return std::static_pointer_cast<T>(value);
        }
        return fail(missing_state_error(command(), key));
    }
    // The argument `key` as text, or the shell's invalid-argument error when it is missing or is
    // not a JSON string.
    Result<std::string> string_arg(std::string_view key) const;

    void resolve(nlohmann::json value) const;
    void reject(nlohmann::json error) const;
    bool answered() const;

private:
    friend class detail::AppCore;
    explicit Invoke(std::shared_ptr<detail::InvokeState> state) : m_state(std::move(state)) {}
    std::shared_ptr<void> state_value(std::type_index type) const;

    std::shared_ptr<detail::InvokeState> m_state;
};

// The application's command handler: true when it took the call (and answers it, now or later);
// false leaves the call to the shell, which answers `command_not_found_error`.
using CommandHandler = std::function<bool(Invoke& invoke)>;

}  // namespace kelvo::shell
