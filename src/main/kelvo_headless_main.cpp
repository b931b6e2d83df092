// The program `kelvo-headless`: the same host on the shell's headless backend, for tests and for
// running without a display. Its web view loads http and https pages for real (where the build
// has the HTTP page loader); nothing else differs from `kelvo`.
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
    // Built when the first web page is fetched, which is after setup: the transfer library is not
    // loaded at the start. Without it every remote page fails to connect; the host still runs.
    backend->set_loader(
        kelvo::shell::headless::page_loader_built_on_first_load({}, "kelvo-headless"));
#endif
    kelvo::host::run_host(std::move(backend));
}
