// Panics: failures the code treats as impossible.
//
// `panic()` throws a `Panic` that records where it was raised. Code that starts a thread runs the
// body through `run_guarded`, which catches the panic (or any other exception), runs the
// process-wide panic hook once and ends only that thread. The hook chain lets a program add its own
// hook and still call the one it replaced; the default hook prints the report to standard error.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace kelvo {

// Where a panic was raised.
struct PanicLocation {
    std::string file;
    unsigned line = 0;
    unsigned column = 0;

    // "file:line:column"
    std::string to_string() const;
};

// What the panic hook is told. `message` is the `Panic`'s message or a `std::exception`'s `what()`;
// it is empty when the payload was not text (an exception of any other type). `location` is known
// for a `Panic` only.
struct PanicInfo {
    std::optional<std::string> message;
    std::optional<PanicLocation> location;
};

class Panic : public std::exception {
public:
    Panic(std::string message, std::source_location where);

    const char* what() const noexcept override { return m_message.c_str(); }
    const std::string& message() const { return m_message; }
    const PanicLocation& location() const { return m_location; }

private:
    std::string m_message;
    PanicLocation m_location;
};

[[noreturn]] void panic(std::string message,
                        std::source_location where = std::source_location::current());

using PanicHook = std::function<void(const PanicInfo&)>;

// Installs `hook` as the process-wide panic hook and returns the one it replaces, so that the new
// hook can call it. Never returns an empty function: the first call returns the default hook.
PanicHook set_panic_hook(PanicHook hook);

// Runs the installed hook for `info`. A hook that throws is ignored.
void run_panic_hook(const PanicInfo& info);

// The default hook: "panicked at file:line:column:\nmessage" on standard error.
void default_panic_hook(const PanicInfo& info);

// Turns the exception currently being handled into the hook's view of it.
PanicInfo panic_info_from_current_exception();

// Runs `body`; a panic or other exception escaping it runs the hook and is swallowed.
// Returns true when the body finished normally.
bool run_guarded(const std::function<void()>& body) noexcept;

}  // namespace kelvo
