#include <windows.h>

#include <sddl.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "instance_claims.h"
#include "platform/win32/text_win32.h"

namespace kelvo::shell {
namespace {

using namespace std::chrono_literals;
using testing::claim_server;
using testing::hands_over;
using testing::Inbox;

// The running instance's pipe: named after the identifier, the session and the user's SID.
std::wstring pipe_name(const std::string& id) {
    DWORD session = 0;
    EXPECT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> user(size);
    EXPECT_TRUE(GetTokenInformation(token, TokenUser, user.data(), size, &size));
    CloseHandle(token);
    wchar_t* sid = nullptr;
    EXPECT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid));
    std::wstring name = L"\\\\.\\pipe\\" + platform::win32::wide_from_utf8(id) +
                        L".single-instance." + std::to_wstring(session) + L"." + sid;
    LocalFree(sid);
    return name;
}

using SingleInstanceWin32 = testing::InstanceSandbox;

// A sender that connects, sends one byte and then nothing holds up no other hand-over, and is
// disconnected once its whole message is overdue.
TEST_F(SingleInstanceWin32, ASlowSenderHoldsUpNoOtherHandOver) {
    auto server = claim_server(id());
    ASSERT_TRUE(server);
    Inbox inbox;
    ASSERT_TRUE(server->start(inbox.receiver()).ok());

    HANDLE slow = CreateFileW(pipe_name(id()).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(slow, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(slow, "K", 1, &written, nullptr));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(hands_over(id(), {{"quick"}, "C:\\"}, 4s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    auto received = inbox.wait_for(1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].arguments, std::vector<std::string>{"quick"});

    // The server lets the slow sender go (its whole message is due within 5 s): the read ends.
    char byte = 0;
    DWORD read = 0;
    EXPECT_FALSE(ReadFile(slow, &byte, 1, &read, nullptr) && read == 1);
    CloseHandle(slow);
}

}  // namespace
}  // namespace kelvo::shell
