#include <windows.h>

#include <shellapi.h>

#include "shell/command_line.h"
#include "shell/win32/wide_text.h"

namespace kelvo::shell {

std::vector<std::string> command_line_arguments() {
    std::vector<std::string> arguments;
    int count = 0;
    wchar_t** list = CommandLineToArgvW(GetCommandLineW(), &count);
    if (list == nullptr) {
        return arguments;
    }
    for (int i = 0; i < count; ++i) {
        arguments.push_back(win32::utf8_from_wide(list[i]));
    }
    LocalFree(list);
    return arguments;
}

}  // namespace kelvo::shell
