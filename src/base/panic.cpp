/*
 * Turns failures into `Panic` exceptions that record where they were raised, and sends whatever
 * escapes a guarded body to one process-wide hook. `run_guarded` catches the exception,
 * `panic_info_from_current_exception` rethrows it to sort it into message and location, and
 * `run_panic_hook` calls whatever `set_panic_hook` last installed, starting with
 * `default_panic_hook`. The hook lives in a function-local static, and each read or write of it
 * holds one mutex.
 */
#include "base/panic.h"

#include <cstdio>
#include <mutex>
#include <utility>

namespace kelvo {

std::string PanicLocation::to_string() const {
    return file + ":" + std::to_string(line) + ":" + std::to_string(column);
}

Panic::Panic(std::string message, std::source_location where)
    : m_message(std::move(message)),
      m_location{where.file_name(), static_cast<unsigned>(where.line()),
                 static_cast<unsigned>(where.column())} {}

void panic(std::string message, std::source_location where) {
    throw Panic(std::move(message), where);
}

namespace {

std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}

PanicHook& installed_hook() {
    static PanicHook hook = default_panic_hook;
    return hook;
}

}  // namespace

PanicHook set_panic_hook(PanicHook hook) {
    std::lock_guard lock(hook_mutex());
    PanicHook previous = std::move(installed_hook());
    // An empty `hook` reinstalls the default, so the installed hook is never empty and the next
    // call returns something callable.
    installed_hook() = hook ? std::move(hook) : PanicHook(default_panic_hook);
    return previous;
}

void run_panic_hook(const PanicInfo& info) {
    PanicHook hook;
    {
        std::lock_guard lock(hook_mutex());
        // Copied under the lock and called after it is released, so a hook that itself calls
        // `set_panic_hook` does not deadlock on the non-recursive mutex.
        hook = installed_hook();
    }
    try {
        hook(info);
    } catch (...) {
        // A hook that fails has nobody left to report to.
    }
}

void default_panic_hook(const PanicInfo& info) {
    std::string place = info.location ? info.location->to_string() : std::string("unknown");
    std::string text = info.message ? *info.message : std::string("(payload is not text)");
    std::string report = "panicked at " + place + ":\n" + text + "\n";
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
}

PanicInfo panic_info_from_current_exception() {
    try {
        // Rethrowing needs an exception being handled, so this may only be called from inside a
        // handler, as `run_guarded` does.
        throw;
    } catch (const Panic& p) {
        return PanicInfo{p.message(), p.location()};
    } catch (const std::exception& e) {
        // Its text says what went wrong; where it was thrown is not recorded.
        return PanicInfo{std::string(e.what()), std::nullopt};
    } catch (...) {
        return PanicInfo{std::nullopt, std::nullopt};
    }
}

bool run_guarded(const std::function<void()>& body) noexcept {
    try {
        body();
        return true;
    } catch (...) {
        run_panic_hook(panic_info_from_current_exception());
        return false;
    }
}

}  // namespace kelvo
