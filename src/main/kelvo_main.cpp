// The program `kelvo`: the host on the build's default window backend.
#include "main/host_main.h"

int main() {
    kelvo::host::run_host(nullptr);
}
