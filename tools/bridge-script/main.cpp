// bridge-script: prints the main window's bridge script exactly as the host installs it, for the
// script and browser tests.
//
//   bridge-script ORIGIN...          the script whose allow-list holds the given texts, in order
//   bridge-script --ipc-global-name  the name of the shell's IPC global that the script calls
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "policy/bridge.h"
#include "shell/ipc_global.h"

int main(int argc, char** argv) {
    std::vector<std::string> origins(argv + 1, argv + argc);
    std::string text;
    if (origins.size() == 1 && origins[0] == "--ipc-global-name") {
        text = std::string(kelvo::shell::kIpcGlobalName) + "\n";
    } else if (!origins.empty() && origins[0].starts_with("--")) {
        std::fprintf(stderr, "usage: bridge-script ORIGIN... | --ipc-global-name\n");
        return 2;
    } else {
        text = kelvo::policy::bridge_script(origins);
    }
    // Written as raw bytes: the tests compare the text byte for byte.
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
                   std::fflush(stdout) == 0
               ? 0
               : 1;
}
