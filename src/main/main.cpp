// The host program. Until the host's start-up exists, it reports its version and ends.
#include <cstdio>

int main() {
    std::printf("kelvo %s\n", KELVO_VERSION);
    return 0;
}
