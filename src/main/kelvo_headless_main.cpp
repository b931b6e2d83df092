// The program `kelvo-headless`: the same host on the shell's headless backend, for tests and for
// running without a display. Nothing else differs from `kelvo`.
#include <memory>

#include "main/host_main.h"
#include "shell/headless/headless_backend.h"

int main() {
    kelvo::host::run_host(std::make_shared<kelvo::shell::headless::HeadlessBackend>());
}
