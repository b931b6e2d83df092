#include <dlfcn.h>

#include <string>

#include "platform/system_library.h"

namespace kelvo::platform {

std::optional<SystemLibrary> SystemLibrary::load(std::string_view file_name) {
    // A bare file name goes through the dynamic loader's own search, exactly as a library the
    // program was linked with would; a name with a folder in it would load whatever file it names.
    if (file_name.empty() || file_name.find('/') != std::string_view::npos ||
        file_name.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    const std::string name(file_name);
    void* module = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        return std::nullopt;
    }
    return SystemLibrary(module);
}

AnyFunction SystemLibrary::function(const char* name) const {
    return reinterpret_cast<AnyFunction>(dlsym(m_module, name));
}

}  // namespace kelvo::platform
