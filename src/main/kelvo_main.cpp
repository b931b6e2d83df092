// The program `kelvo`: the host on the build's default window backend. A backend that cannot
// start (no display) ends the program at once, saying why on standard error.
#include <cstdio>
#include <string>
#include <utility>

#include "main/host_main.h"
#include "platform/termination.h"
#include "shell/default_backend.h"

int main() {
    // From the first instruction on, a termination request waits for the event loop, which ends
    // the host in order (the engine stopped), instead of ending the process on the spot.
    kelvo::platform::hold_early_termination_requests();
    auto backend = kelvo::shell::make_default_backend();
    if (!backend) {
        const std::string text = backend.error() + "\n";
        std::fputs(text.c_str(), stderr);
        return 1;
    }
    kelvo::host::run_host(std::move(backend).value());
}
