#include <windows.h>

#include "process_child_facts.h"

namespace kelvo::fixtures {

namespace {

std::string file_type(DWORD which) {
    switch (GetFileType(GetStdHandle(which))) {
        case FILE_TYPE_PIPE:
            return "pipe";
        case FILE_TYPE_CHAR:
            return "char";
        case FILE_TYPE_DISK:
            return "disk";
        default:
            return "unknown";
    }
}

}  // namespace

// "console-window": whether the child has a console window ("1") or not ("0");
// "stdin", "stdout", "stderr": the kind of each standard handle;
// "environment": the environment block exactly as the system holds it, UTF-16LE, entries ended
// by NUL (so its order and any unpaired surrogate show).
std::vector<std::pair<std::string, std::string>> system_facts() {
    std::vector<std::pair<std::string, std::string>> facts;
    facts.emplace_back("console-window", GetConsoleWindow() != nullptr ? "1" : "0");
    facts.emplace_back("stdin", file_type(STD_INPUT_HANDLE));
    facts.emplace_back("stdout", file_type(STD_OUTPUT_HANDLE));
    facts.emplace_back("stderr", file_type(STD_ERROR_HANDLE));
    std::string block;
    wchar_t* strings = GetEnvironmentStringsW();
    for (const wchar_t* p = strings; *p != L'\0'; p += wcslen(p) + 1) {
        for (const wchar_t* c = p; c <= p + wcslen(p); ++c) {
            block += static_cast<char>(*c & 0xFF);
            block += static_cast<char>((*c >> 8) & 0xFF);
        }
    }
    FreeEnvironmentStringsW(strings);
    facts.emplace_back("environment", block);
    return facts;
}

}  // namespace kelvo::fixtures
