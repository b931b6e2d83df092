/*
 * Builds the shell's error texts and facility command names, and gives Invoke its accessors over a
 * shared detail::InvokeState. Every copy of an Invoke reads the same state, so command, args,
 * window and the answer are common to all of them. resolve and reject both hand an IpcReply to the
 * state's answer, and answered reads that state's atomic flag, so another thread can ask it
 * safely. Argument decoding reports its failures through invalid_argument_error, so a page sees
 * the shell's own wording.
 */
#include "shell/ipc.h"

#include "shell/app.h"
#include "shell/detail/core.h"

namespace kelvo::shell {

std::string command_not_allowed_error(std::string_view command) {
    return "command " + std::string(command) + " not allowed: no capability grants it to this page";
}

std::string command_not_found_error(std::string_view command) {
    return "command " + std::string(command) + " not found";
}

std::string missing_state_error(std::string_view command, std::string_view key) {
    return "state not managed for argument `" + std::string(key) + "` of command `" +
           std::string(command) + "`: the application has not registered it";
}

std::string invalid_argument_error(std::string_view command, std::string_view key,
                                   std::string_view reason) {
    return "invalid argument `" + std::string(key) + "` of command `" + std::string(command) +
           "`: " + std::string(reason);
}

std::string unanswered_error(std::string_view command) {
    return "command " + std::string(command) + " was dropped without an answer";
}

std::string facility_command(std::string_view facility, std::string_view command) {
    std::string name(facility);
    name += facility_command_separator;
    name += command;
    return name;
}

// Splits at the first separator only: "opener.open_url" gives "opener" and "open_url", and "a.b.c"
// gives "a" and "b.c". The views point into `name`'s characters, so they are valid only while that
// text lives.
std::optional<FacilityCommandName> split_facility_command(std::string_view name) {
    const std::size_t separator = name.find(facility_command_separator);
    if (separator == std::string_view::npos) {
        return std::nullopt;
    }
    return FacilityCommandName{name.substr(0, separator), name.substr(separator + 1)};
}

const std::string& Invoke::command() const {
    return m_state->command;
}

const std::optional<std::string>& Invoke::facility() const {
    return m_state->facility;
}

const nlohmann::json& Invoke::args() const {
    return m_state->args;
}

const Window& Invoke::window() const {
    return *m_state->window;
}

AppHandle Invoke::app() const {
    return m_state->core->handle();
}

// Looks the value up by its type alone; an empty pointer means nothing is registered, which
// Invoke::state turns into missing_state_error.
std::shared_ptr<void> Invoke::state_value(std::type_index type) const {
    return m_state->core->state().find_erased(type);
}

Result<std::string> Invoke::string_arg(std::string_view key) const {
    const nlohmann::json& args = m_state->args;
    auto it = args.find(key);
    if (it == args.end()) {
        // A key that is present with a null value passes this check and fails the string check
        // below instead.
        return fail(invalid_argument_error(command(), key, "missing required key"));
    }
    if (!it->is_string()) {
        return fail(invalid_argument_error(
            command(), key, std::string("expected a string, found ") + it->type_name()));
    }
    // Returns a copy of the text, so the result stays valid after the argument object is gone.
    return it->get<std::string>();
}

void Invoke::resolve(nlohmann::json value) const {
    // ok true settles the page's promise as resolved; reject differs only in passing false.
    m_state->answer(IpcReply{true, std::move(value)});
}

void Invoke::reject(nlohmann::json error) const {
    m_state->answer(IpcReply{false, std::move(error)});
}

bool Invoke::answered() const {
    return m_state->answered.load();
}

}  // namespace kelvo::shell
