// Libraries of the system loaded at run time: found by their bare names, their functions callable,
// and names that carry a folder refused, so that no file of the caller's choosing is loaded.
#include "platform/system_library.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/process.h"

namespace kelvo::platform {
namespace {

#ifdef _WIN32
constexpr const char* kLibrary = "kernel32.dll";
constexpr const char* kFunction = "GetCurrentProcessId";
constexpr const char* kLibraryInAFolder = "C:\\Windows\\System32\\kernel32.dll";
using ProcessIdFunction = unsigned long (*)();
#else
constexpr const char* kLibrary = "libc.so.6";
constexpr const char* kFunction = "getpid";
constexpr const char* kLibraryInAFolder = "/lib/x86_64-linux-gnu/libc.so.6";
using ProcessIdFunction = int (*)();
#endif

TEST(SystemLibrary, ASystemLibraryIsFoundAndItsFunctionsCalled) {
    auto library = SystemLibrary::load(kLibrary);
    ASSERT_TRUE(library.has_value());
    AnyFunction function = library->function(kFunction);
    ASSERT_NE(function, nullptr);
    // The process id, read through the loaded function, is this process's.
    auto process_id = reinterpret_cast<ProcessIdFunction>(function);
    EXPECT_EQ(static_cast<std::uint32_t>(process_id()), current_process_id());
    EXPECT_EQ(library->function("kelvo_no_such_function"), nullptr);
}

TEST(SystemLibrary, NamesThatAreNotABareFileOfTheSystemAreRefused) {
    const std::string with_nul = std::string(kLibrary) + std::string(1, '\0') + "x";
    for (std::string name :
         {std::string(), std::string("kelvo-no-such-library.so.1"), std::string(kLibraryInAFolder),
          std::string("./") + kLibrary, std::string("sub/") + kLibrary,
          std::string("..\\") + kLibrary, with_nul}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(SystemLibrary::load(name).has_value());
    }
}

}  // namespace
}  // namespace kelvo::platform
