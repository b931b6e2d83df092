// Libraries of the operating system that a program may lack, or needs only now and then, loaded at
// run time: what is never used costs no start-up time.
#pragma once

#include <optional>
#include <string_view>

namespace kelvo::platform {

// Any function, to be cast to its real type by the caller.
using AnyFunction = void (*)();

// A library loaded by its bare file name from the system's own libraries only: on Windows from the
// system folder, never from the program's folder or the search path, so that no file planted
// beside the program is loaded in its place; elsewhere through the dynamic loader's search, as a
// library the program was linked with. It stays loaded for the rest of the process.
class SystemLibrary {
public:
    // Absent when the system has no such library, or the name is not a bare file name.
    static std::optional<SystemLibrary> load(std::string_view file_name);

    // The exported function `name`, or nullptr when the library has none of that name.
    AnyFunction function(const char* name) const;

private:
    explicit SystemLibrary(void* module) : m_module(module) {}
    void* m_module;
};

}  // namespace kelvo::platform
