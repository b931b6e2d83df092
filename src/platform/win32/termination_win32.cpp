#include <windows.h>

#include <atomic>
#include <mutex>

#include "platform/termination.h"

namespace kelvo::platform {

namespace {

std::atomic<bool> g_requested{false};

// The system calls console handlers on a thread of its own, the most recently added first: an
// event loop's handler, once added, takes the events before this one sees them.
BOOL WINAPI record_console_control(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
        return FALSE;
    }
    g_requested.store(true);
    return TRUE;
}

}  // namespace

void hold_early_termination_requests() {
    static std::once_flag once;
    std::call_once(once, [] { SetConsoleCtrlHandler(record_console_control, TRUE); });
}

bool take_early_termination_request() {
    return g_requested.exchange(false);
}

}  // namespace kelvo::platform
