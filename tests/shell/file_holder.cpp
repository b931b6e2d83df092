// A program that holds a file open as a backup or scanning tool may: for reading, sharing it with
// others for reading only ("read") or not at all ("none"), until its standard input ends.
//   kelvo_file_holder <file> <read|none> <report>
// It writes "held" to the report file once the file is open, or "failed <error code>" and ends
// with exit code 1.
#include <windows.h>

#include <fstream>
#include <string>

#include "platform/fs.h"
#include "platform/win32/text_win32.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        return 2;
    }
    using namespace kelvo::platform;
    const std::string share(argv[2]);
    HANDLE file = CreateFileW(win32::wide_from_utf8(argv[1]).c_str(), GENERIC_READ,
                              share == "read" ? FILE_SHARE_READ : 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD error = GetLastError();
    {
        std::ofstream report(path_from_utf8(argv[3]), std::ios::binary | std::ios::app);
        report << (file == INVALID_HANDLE_VALUE ? "failed " + std::to_string(error) : "held")
               << "\n";
    }
    if (file == INVALID_HANDLE_VALUE) {
        return 1;
    }
    char input = 0;
    DWORD read = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &input, 1, &read, nullptr) && read > 0) {
    }
    CloseHandle(file);
    return 0;
}
