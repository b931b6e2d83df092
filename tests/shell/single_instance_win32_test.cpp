#include "shell/win32/single_instance_win32.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "instance_claims.h"
#include "platform/process.h"
#include "platform/win32/text_win32.h"

namespace kelvo::shell {
namespace {

using namespace std::chrono_literals;
using testing::claim_server;
using testing::hands_over;
using testing::Inbox;
using win32::InstanceIdentity;
using win32::InstanceObject;

// Senders the running instance serves at the same time.
constexpr int concurrent_senders = 32;

InstanceIdentity own_identity() {
    InstanceIdentity own;
    EXPECT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &own.session));
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    for (auto kind : {TokenUser, TokenIntegrityLevel}) {
        DWORD size = 0;
        GetTokenInformation(token, kind, nullptr, 0, &size);
        std::vector<BYTE> buffer(size);
        EXPECT_TRUE(GetTokenInformation(token, kind, buffer.data(), size, &size));
        if (kind == TokenUser) {
            wchar_t* sid = nullptr;
            EXPECT_TRUE(ConvertSidToStringSidW(
                reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid));
            own.user_sid = sid;
            LocalFree(sid);
        } else {
            PSID level = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(buffer.data())->Label.Sid;
            own.integrity = *GetSidSubAuthority(level, *GetSidSubAuthorityCount(level) - 1);
        }
    }
    CloseHandle(token);
    return own;
}

std::wstring local_app_data() {
    wchar_t* folder = nullptr;
    EXPECT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder)));
    std::wstring path(folder);
    CoTaskMemFree(folder);
    return path;
}

class SingleInstanceWin32 : public testing::InstanceSandbox {
protected:
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(app_folder(), ignored);
        InstanceSandbox::TearDown();
    }

    std::filesystem::path app_folder() const {
        return std::filesystem::path(local_app_data()) / id();
    }
    std::filesystem::path instance_folder() const {
        return app_folder() / win32::instance_folder_name;
    }
    std::filesystem::path lock_path() const {
        return instance_folder() / win32::instance_lock_name(own_identity().session);
    }

    // Claims the instance and serves hand-overs into `inbox`.
    std::unique_ptr<InstanceServer> serve_into(Inbox& inbox) {
        auto server = claim_server(id());
        if (server && !server->start(inbox.receiver()).ok()) {
            ADD_FAILURE() << "the server did not start";
            return nullptr;
        }
        return server;
    }

    // What the lock file holds: the random part of the running instance's pipe name.
    std::string published() const {
        std::ifstream in(lock_path(), std::ios::binary);
        return std::string{std::istreambuf_iterator<char>(in), {}};
    }

    // The running instance's pipe, as its lock file names it.
    std::wstring pipe_name() const {
        const std::string text = published();
        auto name = win32::instance_pipe_name(platform::win32::wide_from_utf8(id()), text);
        EXPECT_TRUE(name.has_value()) << text;
        return name.value_or(L"");
    }

    // Another program that holds the lock file open for reading, sharing it as `share` says
    // ("read" or "none"), until its standard input is closed; nothing when it could not.
    std::optional<platform::Process> hold_lock(const std::string& share) {
        const auto report = root() / ("holder-" + std::to_string(++m_holders) + ".txt");
        platform::ProcessOptions options;
        options.program = FILE_HOLDER;
        options.arguments = {platform::utf8_from_path(lock_path()), share,
                             platform::utf8_from_path(report)};
        options.environment = platform::EnvironmentBlock::current();
        options.working_folder = root();
        auto holder = platform::spawn_process(options);
        if (!holder) {
            ADD_FAILURE() << holder.error();
            return std::nullopt;
        }
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        std::string line;
        while (line.empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            std::ifstream in(report);
            std::getline(in, line);
        }
        if (line != "held") {
            ADD_FAILURE() << "the other program does not hold the lock: " << line;
            (void)holder.value().terminate();
            (void)holder.value().wait();
            return std::nullopt;
        }
        return std::move(holder).value();
    }

    static void let_go_of_lock(platform::Process& holder) {
        holder.close_stdin();
        auto status = holder.wait();
        EXPECT_TRUE(status.ok() && status.value().code == 0);
    }

private:
    int m_holders = 0;
};

// Expects the file, folder or pipe `what` (read back from the system) to be owned by the user and
// open to the user alone (and the system's own account, which Wine adds to every file's list).
void expect_the_users_alone(const std::string& what, DWORD status, PSID owner_sid, PACL dacl,
                            const InstanceIdentity& own) {
    SCOPED_TRACE(what);
    ASSERT_EQ(status, static_cast<DWORD>(ERROR_SUCCESS));
    wchar_t* owner = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(owner_sid, &owner));
    EXPECT_EQ(std::wstring(owner), own.user_sid);
    LocalFree(owner);
    ASSERT_NE(dacl, nullptr);
    ASSERT_GT(dacl->AceCount, 0);
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACE_HEADER* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
        ASSERT_EQ(ace->AceType, ACCESS_ALLOWED_ACE_TYPE);
        wchar_t* sid = nullptr;
        ASSERT_TRUE(ConvertSidToStringSidW(
            reinterpret_cast<PSID>(&reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart), &sid));
        if (std::wstring(sid) != L"S-1-5-18") {
            EXPECT_EQ(std::wstring(sid), own.user_sid);
        }
        LocalFree(sid);
    }
}

// The same for a file or folder, by its path.
void expect_the_users_alone(const std::filesystem::path& path, const InstanceIdentity& own) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD status = GetNamedSecurityInfoW(
        path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
        &owner, nullptr, &dacl, nullptr, &descriptor);
    expect_the_users_alone(platform::utf8_from_path(path), status, owner, dacl, own);
    LocalFree(descriptor);
}

// Opens the pipe as a raw client, waiting while every instance is busy.
HANDLE open_pipe(const std::wstring& name, DWORD access = GENERIC_READ | GENERIC_WRITE) {
    for (int tries = 0; tries < 50; ++tries) {
        HANDLE pipe = CreateFileW(name.c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE || GetLastError() != ERROR_PIPE_BUSY) {
            return pipe;
        }
        WaitNamedPipeW(name.c_str(), 1000);
    }
    return INVALID_HANDLE_VALUE;
}

// True once the server has let the client `pipe` go: a read then fails.
bool let_go(HANDLE pipe) {
    char byte = 0;
    DWORD read = 0;
    return !(ReadFile(pipe, &byte, 1, &read, nullptr) && read == 1);
}

// A sender that connects, sends one byte and then nothing holds up no other hand-over, and is
// disconnected once its message is overdue.
TEST_F(SingleInstanceWin32, ASlowSenderHoldsUpNoOtherHandOver) {
    Inbox inbox;
    auto server = serve_into(inbox);
    ASSERT_TRUE(server);

    HANDLE slow = open_pipe(pipe_name());
    ASSERT_NE(slow, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(slow, "K", 1, &written, nullptr));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(hands_over(id(), {{"quick"}, "C:\\"}, 4s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    auto received = inbox.wait_for(1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].arguments, std::vector<std::string>{"quick"});

    EXPECT_TRUE(let_go(slow));
    CloseHandle(slow);
}

// Clients of the user that connect and say nothing, as many as the instance serves at once, keep
// a real launch out only for the message's deadline.
TEST_F(SingleInstanceWin32, SilentSendersKeepALaunchOutOnlyBriefly) {
    Inbox inbox;
    auto server = serve_into(inbox);
    ASSERT_TRUE(server);

    std::vector<HANDLE> silent;
    for (int i = 0; i < concurrent_senders; ++i) {
        silent.push_back(open_pipe(pipe_name()));
        ASSERT_NE(silent.back(), INVALID_HANDLE_VALUE) << GetLastError();
    }
    EXPECT_TRUE(hands_over(id(), {{"kelvo", "kelvo://open?path=/x"}, "C:\\"}, 4s));
    EXPECT_EQ(inbox.wait_for(1).size(), 1u);
    for (HANDLE pipe : silent) {
        EXPECT_TRUE(let_go(pipe));
        CloseHandle(pipe);
    }
}

// Senders of the user that stall, enough to take every place of the instance and coming back as
// soon as they are let go, keep no launch out.
TEST_F(SingleInstanceWin32, StalledSendersThatComeAndGoKeepNoLaunchOut) {
    Inbox inbox;
    auto server = serve_into(inbox);
    ASSERT_TRUE(server);

    const std::wstring name = pipe_name();
    testing::RawClient client;
    client.connect = [name](bool& busy) -> std::optional<testing::RawClient::Connection> {
        HANDLE pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        busy = pipe == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PIPE_BUSY;
        if (pipe == INVALID_HANDLE_VALUE) {
            return std::nullopt;
        }
        return reinterpret_cast<testing::RawClient::Connection>(pipe);
    };
    client.send = [](testing::RawClient::Connection pipe, std::string_view bytes) {
        DWORD written = 0;
        return WriteFile(reinterpret_cast<HANDLE>(pipe), bytes.data(),
                         static_cast<DWORD>(bytes.size()), &written, nullptr) &&
               written == bytes.size();
    };
    client.wait_let_go = [](testing::RawClient::Connection pipe) {
        (void)let_go(reinterpret_cast<HANDLE>(pipe));
    };
    client.close = [](testing::RawClient::Connection pipe) {
        CloseHandle(reinterpret_cast<HANDLE>(pipe));
    };
    testing::expect_a_launch_past_stalled_senders(id(), client, inbox,
                                                  {{"kelvo", "kelvo://open?path=/x"}, "C:\\"});
}

// A client that connects and leaves before the server gets to it (a launch that gave up or was
// killed) never leaves the pipe's name without an instance, which another program could take.
TEST_F(SingleInstanceWin32, AClientThatLeavesAtOnceNeverLeavesTheNameFree) {
    Inbox inbox;
    auto server = serve_into(inbox);
    ASSERT_TRUE(server);

    const std::wstring name = pipe_name();
    int found_none = 0;
    for (int attempt = 0; attempt < 200 && found_none == 0; ++attempt) {
        HANDLE pipe = open_pipe(name);
        if (pipe == INVALID_HANDLE_VALUE) {
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
            ++found_none;
        } else {
            CloseHandle(pipe);
        }
    }
    EXPECT_EQ(found_none, 0);
    EXPECT_TRUE(hands_over(id(), {{"after"}, "C:\\"}));
    EXPECT_EQ(inbox.wait_for(1).size(), 1u);
}

// Another account can create any name it can guess before the user's host starts: a pipe and a
// session mutex named after the identifier, the session and the user. None of them keeps the host
// from becoming the running instance, nor takes a hand-over.
TEST_F(SingleInstanceWin32, NamesOthersCanGuessDoNotKeepTheHostFromStarting) {
    const InstanceIdentity own = own_identity();
    const std::wstring id_wide = platform::win32::wide_from_utf8(id());
    PSECURITY_DESCRIPTOR system_only = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;GA;;;SY)", 1,
                                                                     &system_only, nullptr));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, system_only, FALSE};
    HANDLE squatted_pipe = CreateNamedPipeW((L"\\\\.\\pipe\\" + id_wide + L".single-instance." +
                                             std::to_wstring(own.session) + L"." + own.user_sid)
                                                .c_str(),
                                            PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                            PIPE_TYPE_BYTE, 1, 64, 64, 0, &attributes);
    HANDLE squatted_mutex =
        CreateMutexW(&attributes, TRUE, (L"Local\\" + id_wide + L".single-instance").c_str());
    LocalFree(system_only);
    ASSERT_NE(squatted_pipe, INVALID_HANDLE_VALUE);
    ASSERT_NE(squatted_mutex, nullptr);

    Inbox inbox;
    auto server = serve_into(inbox);
    EXPECT_TRUE(server);
    if (server) {
        EXPECT_TRUE(hands_over(id(), {{"second"}, "C:\\"}));
        EXPECT_EQ(inbox.wait_for(1).size(), 1u);
    }
    CloseHandle(squatted_mutex);
    CloseHandle(squatted_pipe);
}

// Every object of the claim is owned by the user and open to the user alone (and the system's own
// account), read back from the system. Whether the system then keeps another account out shows
// only on Windows.
TEST_F(SingleInstanceWin32, EveryObjectOfTheClaimIsTheUsersAlone) {
    Inbox inbox;
    auto server = serve_into(inbox);
    ASSERT_TRUE(server);
    const InstanceIdentity own = own_identity();

    expect_the_users_alone(instance_folder(), own);
    expect_the_users_alone(lock_path(), own);
    HANDLE pipe = open_pipe(pipe_name(), READ_CONTROL);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD status = GetSecurityInfo(pipe, SE_KERNEL_OBJECT,
                                         OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                         &owner, nullptr, &dacl, nullptr, &descriptor);
    expect_the_users_alone("the pipe", status, owner, dacl, own);
    LocalFree(descriptor);
    CloseHandle(pipe);
}

// A folder and a lock file that exist already, made open to everyone since (by the user, or by an
// earlier build), are the user's alone again once the instance is claimed: the folder's access
// list is put back, and so is the descriptor of the lock file, which opening it keeps otherwise.
TEST_F(SingleInstanceWin32, AClaimLeftOpenToOthersIsTheUsersAloneAgain) {
    const InstanceIdentity own = own_identity();
    std::filesystem::create_directories(app_folder());
    for (const bool folder : {true, false}) {
        const std::wstring sddl = folder ? L"D:(A;OICI;FA;;;WD)(A;OICI;FA;;;" + own.user_sid + L")"
                                         : L"D:(A;;FA;;;WD)(A;;FA;;;" + own.user_sid + L")";
        PSECURITY_DESCRIPTOR open_to_all = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), 1,
                                                                         &open_to_all, nullptr));
        SECURITY_ATTRIBUTES attributes{sizeof attributes, open_to_all, FALSE};
        if (folder) {
            ASSERT_TRUE(CreateDirectoryW(instance_folder().c_str(), &attributes)) << GetLastError();
        } else {
            HANDLE file = CreateFileW(lock_path().c_str(), GENERIC_WRITE, 0, &attributes,
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
            CloseHandle(file);
        }
        LocalFree(open_to_all);
    }

    Inbox inbox;
    auto server = serve_into(inbox);
    ASSERT_TRUE(server);
    expect_the_users_alone(instance_folder(), own);
    expect_the_users_alone(lock_path(), own);
    EXPECT_TRUE(hands_over(id(), {{"second"}, "C:\\"}));
    EXPECT_EQ(inbox.wait_for(1).size(), 1u);
}

// The lock stops naming the pipe before the pipe's name is free: any local user can list the names
// of pipes, and another account that takes the name the moment no instance has it must find no
// launch sent its way. (Wine lets a second program create instances of a pipe that exists, so the
// moment is seen as a client would: the name is not found any more.)
TEST_F(SingleInstanceWin32, TheLockNoLongerNamesThePipeOnceItsNameIsFree) {
    Inbox inbox;
    auto server = serve_into(inbox);
    ASSERT_TRUE(server);
    const std::string part = published();
    const std::wstring name = pipe_name();

    std::optional<std::string> published_when_free;
    std::thread other_account([&] {
        const auto give_up = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < give_up) {
            HANDLE pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
            if (pipe != INVALID_HANDLE_VALUE) {
                CloseHandle(pipe);
            } else if (GetLastError() == ERROR_FILE_NOT_FOUND) {
                published_when_free = published();
                return;
            }
        }
    });
    std::this_thread::sleep_for(100ms);
    server->stop();
    other_account.join();
    ASSERT_TRUE(published_when_free.has_value()) << "the pipe's name never became free";
    EXPECT_EQ(*published_when_free, "") << "the lock still names the pipe " << part;
}

// Another program (a backup or scanning tool) that holds the lock file open without sharing write
// access while no instance runs is not taken for an instance: a launch keeps trying for its
// patience, then fails naming the lock file and the other program; a launch still trying when
// the program lets go becomes the instance.
TEST_F(SingleInstanceWin32, ALockFileAnotherProgramHoldsIsNotTakenForAnInstance) {
    // The claim's folder and its lock file, as an instance that ended leaves them.
    claim_server(id()).reset();
    ASSERT_TRUE(std::filesystem::exists(lock_path()));
    const std::string expected = "single instance: another program holds the instance lock " +
                                 platform::utf8_from_path(lock_path()) +
                                 " open, and no running instance answers";
    struct Case {
        const char* name;
        std::string published;
        const char* share;
    };
    const Case cases[] = {
        {"emptied by an instance that ended", "", "read"},
        {"naming the pipe of an instance that was killed", std::string(32, 'a'), "read"},
        {"shared with nobody", "", "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(lock_path(), std::ios::binary | std::ios::trunc) << c.published;
        auto holder = hold_lock(c.share);
        ASSERT_TRUE(holder);
        const auto start = std::chrono::steady_clock::now();
        auto claim = claim_instance(id(), {{"kept out"}, "C:\\"}, 2s);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
        EXPECT_FALSE(claim.ok());
        if (!claim.ok()) {
            EXPECT_EQ(claim.error(), expected);
        }
        let_go_of_lock(*holder);
    }

    auto holder = hold_lock("none");
    ASSERT_TRUE(holder);
    auto launch = std::async(std::launch::async, [&] {
        return claim_instance(id(), {{"next"}, "C:\\"}, 20s);
    });
    std::this_thread::sleep_for(500ms);
    let_go_of_lock(*holder);
    auto claim = launch.get();
    ASSERT_TRUE(claim.ok()) << claim.error();
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<InstanceServer>>(claim.value()));
}

TEST(SingleInstanceWin32Security, APeerIsTrustedOnlyInTheSessionAsTheUserAtTheLevelOrAbove) {
    const InstanceIdentity own{1, L"S-1-5-21-1-2-3-1001", SECURITY_MANDATORY_MEDIUM_RID};
    struct Case {
        InstanceIdentity peer;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {own, std::nullopt},
        {{1, own.user_sid, SECURITY_MANDATORY_HIGH_RID}, std::nullopt},
        {{1, own.user_sid, SECURITY_MANDATORY_LOW_RID}, "runs at a lower integrity level"},
        {{1, own.user_sid, SECURITY_MANDATORY_UNTRUSTED_RID}, "runs at a lower integrity level"},
        {{1, L"S-1-5-21-1-2-3-1002", SECURITY_MANDATORY_MEDIUM_RID}, "runs as another user"},
        {{1, L"S-1-5-18", SECURITY_MANDATORY_SYSTEM_RID}, "runs as another user"},
        {{2, own.user_sid, SECURITY_MANDATORY_MEDIUM_RID}, "runs in another session"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::win32::utf8_from_wide(c.peer.user_sid) + " " +
                     std::to_string(c.peer.session) + " " + std::to_string(c.peer.integrity));
        EXPECT_EQ(win32::peer_refusal(c.peer, own), c.refusal);
    }
}

// The claim's folder, as its handle shows it: a reparse point or something else than a folder is
// refused wherever it is; on a volume that keeps security it must be the user's; on one that keeps
// none (FAT, exFAT), whose folders show no owner, there is nothing to check or to put back.
TEST(SingleInstanceWin32Security, TheClaimsFolderIsUsedWhenItIsTheUsersOrItsVolumeKeepsNoSecurity) {
    const InstanceIdentity own{1, L"S-1-5-21-1-2-3-1001", SECURITY_MANDATORY_MEDIUM_RID};
    const std::wstring other = L"S-1-5-21-1-2-3-1002";
    constexpr DWORD ntfs = FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES |
                           FILE_UNICODE_ON_DISK | FILE_PERSISTENT_ACLS | FILE_NAMED_STREAMS |
                           FILE_SUPPORTS_REPARSE_POINTS;
    constexpr DWORD fat = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
    constexpr DWORD folder = FILE_ATTRIBUTE_DIRECTORY;
    constexpr DWORD junction = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    struct Case {
        win32::FolderFacts facts;
        std::variant<win32::FolderSecurity, std::string> expected;
    };
    const Case cases[] = {
        {{folder, ntfs, own.user_sid}, win32::FolderSecurity::Protect},
        {{folder, ntfs, other}, "belongs to another account"},
        {{folder, ntfs, std::nullopt}, "belongs to another account"},
        {{folder, ntfs, L"S-1-5-32-544"}, "belongs to another account"},
        {{junction, ntfs, own.user_sid}, "is a reparse point (a junction or a link)"},
        {{junction, fat, std::nullopt}, "is a reparse point (a junction or a link)"},
        {{FILE_ATTRIBUTE_NORMAL, ntfs, own.user_sid}, "is not a folder"},
        {{FILE_ATTRIBUTE_ARCHIVE, fat, std::nullopt}, "is not a folder"},
        {{folder, fat, std::nullopt}, win32::FolderSecurity::NoneKept},
        {{folder, fat, L"S-1-1-0"}, win32::FolderSecurity::NoneKept},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.facts.attributes) + " " +
                     std::to_string(c.facts.volume_flags) + " " +
                     platform::win32::utf8_from_wide(c.facts.owner_sid.value_or(L"-")));
        auto got = win32::claim_folder_security(c.facts, own);
        if (const auto* security = std::get_if<win32::FolderSecurity>(&c.expected)) {
            ASSERT_TRUE(got.ok()) << got.error();
            EXPECT_EQ(got.value(), *security);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error(), std::get<std::string>(c.expected));
        }
    }
    // The folder that holds the claim's is refused on the same grounds, but may belong to anyone
    // who can create in the user's profile (an elevated launch makes it the administrators').
    EXPECT_EQ(win32::folder_refusal(folder), std::nullopt);
    EXPECT_EQ(win32::folder_refusal(junction), "is a reparse point (a junction or a link)");
}

// The descriptors as the system reads them: the user owns each object and is the only one let in
// (the folder's entry passed on to what it holds); the pipe's label keeps processes at a lower
// integrity level from reading or writing.
TEST(SingleInstanceWin32Security, EachObjectsDescriptorLetsInTheUserAlone) {
    const InstanceIdentity own{1, L"S-1-5-21-1-2-3-1001", SECURITY_MANDATORY_MEDIUM_RID};
    PSID user = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(own.user_sid.c_str(), &user));
    for (InstanceObject object :
         {InstanceObject::Folder, InstanceObject::LockFile, InstanceObject::Pipe}) {
        SCOPED_TRACE(static_cast<int>(object));
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
            win32::instance_object_sddl(object, own).c_str(), SDDL_REVISION_1, &descriptor,
            nullptr));
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
        EXPECT_TRUE(control & SE_DACL_PROTECTED);
        PSID owner = nullptr;
        BOOL defaulted = FALSE;
        ASSERT_TRUE(GetSecurityDescriptorOwner(descriptor, &owner, &defaulted));
        EXPECT_TRUE(owner != nullptr && EqualSid(owner, user));

        BOOL present = FALSE;
        PACL dacl = nullptr;
        ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
        ASSERT_TRUE(present && dacl != nullptr);
        ASSERT_EQ(dacl->AceCount, 1);
        ACCESS_ALLOWED_ACE* allowed = nullptr;
        ASSERT_TRUE(GetAce(dacl, 0, reinterpret_cast<void**>(&allowed)));
        EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        EXPECT_TRUE(EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), user));
        EXPECT_EQ(
            allowed->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
            object == InstanceObject::Folder ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0);

        PACL sacl = nullptr;
        ASSERT_TRUE(GetSecurityDescriptorSacl(descriptor, &present, &sacl, &defaulted));
        if (object != InstanceObject::Pipe) {
            EXPECT_FALSE(present && sacl != nullptr && sacl->AceCount > 0);
        } else {
            ASSERT_TRUE(present && sacl != nullptr);
            ASSERT_EQ(sacl->AceCount, 1);
            SYSTEM_MANDATORY_LABEL_ACE* label = nullptr;
            ASSERT_TRUE(GetAce(sacl, 0, reinterpret_cast<void**>(&label)));
            EXPECT_EQ(label->Header.AceType, SYSTEM_MANDATORY_LABEL_ACE_TYPE);
            EXPECT_EQ(label->Mask, static_cast<DWORD>(SYSTEM_MANDATORY_LABEL_NO_WRITE_UP |
                                                      SYSTEM_MANDATORY_LABEL_NO_READ_UP));
            PSID level = reinterpret_cast<PSID>(&label->SidStart);
            EXPECT_EQ(*GetSidSubAuthority(level, *GetSidSubAuthorityCount(level) - 1),
                      own.integrity);
        }
        LocalFree(descriptor);
    }
    LocalFree(user);
    // The second launch lends the running instance its identity for identification only (Wine
    // impersonates at one level whatever a client asks, so only Windows shows the effect).
    EXPECT_EQ(
        win32::instance_pipe_client_flags & (SECURITY_SQOS_PRESENT | SECURITY_DELEGATION |
                                             SECURITY_CONTEXT_TRACKING | SECURITY_EFFECTIVE_ONLY),
        static_cast<DWORD>(SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION));
}

}  // namespace
}  // namespace kelvo::shell
