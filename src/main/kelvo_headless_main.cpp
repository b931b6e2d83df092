// The program `kelvo-headless`: the same host on the shell's headless backend, for tests and for
// running without a display. Its web view loads http and https pages for real (where the build
// has the HTTP page loader); nothing else differs from `kelvo`.
#include <cstdio>
#include <memory>

#include "main/host_main.h"
#include "platform/termination.h"
#include "shell/headless/headless_backend.h"
#if KELVO_HEADLESS_HTTP
#include "shell/headless/http_page_loader.h"
#endif

int main() {
    // From the first instruction on, a termination request waits for the event loop, which ends
    // the host in order (the engine stopped), instead of ending the process on the spot.
    kelvo::platform::hold_early_termination_requests();
    auto backend = std::make_shared<kelvo::shell::headless::HeadlessBackend>();
#if KELVO_HEADLESS_HTTP
    if (auto loader = kelvo::shell::headless::HttpPageLoader::build()) {
        backend->set_loader(kelvo::shell::headless::page_loader(std::move(loader).value()));
    } else {
        // Without a loader every remote page fails to connect; the host itself still runs.
        std::fprintf(stderr, "kelvo-headless: no page loader: %s\n", loader.error().c_str());
    }
#endif
    kelvo::host::run_host(std::move(backend));
}
