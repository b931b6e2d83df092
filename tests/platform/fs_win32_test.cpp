// Where the Windows build keeps roaming application data; handles that are not disk files met
// where a file is expected.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

#include "platform/environment.h"
#include "platform/fs.h"

namespace kelvo::platform {
namespace {

TEST(RoamingAppDataWin32, IsTheFolderThatAppdataNames) {
    // Windows (and Wine) give every process APPDATA, naming the same known folder.
    const Variable appdata = read_variable("APPDATA");
    ASSERT_EQ(appdata.state, Variable::State::Text);
    auto folder = roaming_app_data_folder();
    ASSERT_TRUE(folder.ok()) << folder.error();
    EXPECT_EQ(*folder, path_from_utf8(appdata.text));
    EXPECT_TRUE(std::filesystem::is_directory(*folder));
}

// A pipe (a read waits for its writer) or a device where a file is expected is refused at once,
// for reading and for appending alike.
TEST(RegularFilesWin32, PipesAndDevicesAreRefusedWithoutBlocking) {
    const std::wstring pipe_name =
        L"\\\\.\\pipe\\kelvo-test-" + std::to_wstring(GetCurrentProcessId());
    HANDLE server = CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_DUPLEX,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 4, 4096, 4096,
                                     0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    const std::filesystem::path pipe(pipe_name);
    for (const std::filesystem::path& place : {pipe, std::filesystem::path(L"NUL")}) {
        SCOPED_TRACE(utf8_from_path(place));
        auto read = std::async(std::launch::async, [&] { return read_regular_file(place, 4096); });
        ASSERT_EQ(read.wait_for(std::chrono::seconds(20)), std::future_status::ready)
            << "the read blocked";
        auto result = read.get();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), "not a regular file");
        auto append = std::async(std::launch::async, [&] { return open_for_append(place).ok(); });
        ASSERT_EQ(append.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_FALSE(append.get());
    }
    CloseHandle(server);
}

}  // namespace
}  // namespace kelvo::platform
