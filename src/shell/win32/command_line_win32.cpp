/*
 * Splits the process's wide command line into arguments by the system's quoting rules and returns
 * each as UTF-8.
 */
#include <windows.h>

#include <shellapi.h>

#include "platform/win32/text_win32.h"
#include "shell/command_line.h"

namespace kelvo::shell {

std::vector<std::string> command_line_arguments() {
    std::vector<std::string> arguments;
    int count = 0;
    wchar_t** list = CommandLineToArgvW(GetCommandLineW(), &count);
    // When splitting fails, the result is empty, without even the program's name.
    if (list == nullptr) {
        return arguments;
    }
    for (int i = 0; i < count; ++i) {
        arguments.push_back(platform::win32::utf8_from_wide(list[i]));
    }
    LocalFree(list);
    return arguments;
}

}  // namespace kelvo::shell
