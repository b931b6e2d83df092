// kelvo.exe's host on a WebView2 runtime that takes the call to start and never answers: the main
// window waits for its web view for as long as the run lasts (up to the two-minute deadline), for
// tests of what ends the run during that wait. Never shipped.
#include <memory>
#include <utility>

#include "main/host_main.h"
#include "platform/termination.h"
#include "shell/win32/win32_backend.h"

int main() {
    kelvo::platform::hold_early_termination_requests();
    kelvo::shell::win32::Win32Options options;
    // A runtime that hangs in its start: the call is taken and its completion never comes.
    options.create_environment = [](PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*) {
        return S_OK;
    };
    kelvo::host::run_host(std::make_shared<kelvo::shell::win32::Win32Backend>(std::move(options)));
}
