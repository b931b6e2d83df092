// A stand-in for the system's URL opener: it appends what it was started with to the file named
// by KELVO_TEST_OPENER_RECORD, as one line "argc <n>" and one line "arg <hex>" per argument
// after the program name, then a line "done". With KELVO_TEST_OPENER_HOLD_MS it then keeps
// running for that many milliseconds, as an opener that takes its time does.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

int main(int argc, char** argv) {
    const char* record = std::getenv("KELVO_TEST_OPENER_RECORD");
    if (record == nullptr) {
        return 2;
    }
    std::string text = "argc " + std::to_string(argc - 1) + "\n";
    for (int i = 1; i < argc; ++i) {
        text += "arg ";
        for (unsigned char c : std::string_view(argv[i])) {
            text += "0123456789abcdef"[c >> 4];
            text += "0123456789abcdef"[c & 15];
        }
        text += "\n";
    }
    text += "done\n";
    std::FILE* out = std::fopen(record, "ab");
    if (out == nullptr) {
        return 3;
    }
    std::fputs(text.c_str(), out);
    std::fclose(out);
    if (const char* hold = std::getenv("KELVO_TEST_OPENER_HOLD_MS")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(hold)));
    }
    return 0;
}
