#include <windows.h>

#include <string>

#include "platform/system_library.h"
#include "platform/win32/text_win32.h"

namespace kelvo::platform {

std::optional<SystemLibrary> SystemLibrary::load(std::string_view file_name) {
    // With a folder in it, the name would load that file instead of the system's.
    if (file_name.empty() ||
        file_name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
        return std::nullopt;
    }
    const std::wstring name = win32::wide_from_utf8(file_name);
    HMODULE module = LoadLibraryExW(name.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) {
        return std::nullopt;
    }
    return SystemLibrary(module);
}

AnyFunction SystemLibrary::function(const char* name) const {
    return reinterpret_cast<AnyFunction>(GetProcAddress(static_cast<HMODULE>(m_module), name));
}

}  // namespace kelvo::platform
