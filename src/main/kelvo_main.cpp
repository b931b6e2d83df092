// The program `kelvo`: the host on the build's default window backend. A backend that cannot
// start (no display) ends the program at once, saying why on standard error.
#include <cstdio>
#include <string>
#include <utility>

#include "main/host_main.h"
#include "shell/default_backend.h"

int main() {
    auto backend = kelvo::shell::make_default_backend();
    if (!backend) {
        const std::string text = backend.error() + "\n";
        std::fputs(text.c_str(), stderr);
        return 1;
    }
    kelvo::host::run_host(std::move(backend).value());
}
