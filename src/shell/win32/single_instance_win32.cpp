#include "shell/win32/single_instance_win32.h"

#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/random.h"
#include "platform/thread.h"
#include "platform/win32/text_win32.h"
#include "shell/single_instance_channel.h"

namespace kelvo::shell {
namespace {

using Clock = std::chrono::steady_clock;

// How long the running instance gives a sender to read its answer and close its end, once given.
constexpr std::chrono::milliseconds answer_read_limit{1000};
// Senders served at the same time, each on a thread of its own. Beyond this many, further senders
// wait (their pipe is busy) until one of them is done or its time is up.
constexpr std::size_t max_concurrent_senders = 32;

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : m_handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    Handle(Handle&& other) noexcept : m_handle(other.release()) {}
    Handle& operator=(Handle&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~Handle() { reset(); }

    HANDLE get() const { return m_handle; }
    bool valid() const { return m_handle != nullptr; }
    HANDLE release() {
        HANDLE handle = m_handle;
        m_handle = nullptr;
        return handle;
    }
    void reset(HANDLE handle = nullptr) {
        if (m_handle != nullptr) {
            CloseHandle(m_handle);
        }
        m_handle = handle;
    }

private:
    HANDLE m_handle = nullptr;
};

std::string last_error(std::string_view what) {
    return std::string(what) + ": " + platform::win32::system_error_text(GetLastError());
}

std::vector<BYTE> token_information(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
    DWORD size = 0;
    GetTokenInformation(token, kind, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (size == 0 || !GetTokenInformation(token, kind, buffer.data(), size, &size)) {
        return {};
    }
    return buffer;
}

std::optional<std::wstring> sid_text(PSID sid) {
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) {
        return std::nullopt;
    }
    std::wstring result(text);
    LocalFree(text);
    return result;
}

// Who runs the process `process_id`; nothing when that cannot be read (a process of another user
// cannot be opened).
std::optional<win32::InstanceIdentity> process_identity(DWORD process_id) {
    win32::InstanceIdentity identity;
    if (!ProcessIdToSessionId(process_id, &identity.session)) {
        return std::nullopt;
    }
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id));
    HANDLE raw_token = nullptr;
    if (!process.valid() || !OpenProcessToken(process.get(), TOKEN_QUERY, &raw_token)) {
        return std::nullopt;
    }
    Handle token(raw_token);
    std::vector<BYTE> user = token_information(token.get(), TokenUser);
    std::vector<BYTE> label = token_information(token.get(), TokenIntegrityLevel);
    if (user.empty() || label.empty()) {
        return std::nullopt;
    }
    auto sid = sid_text(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
    PSID level = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(label.data())->Label.Sid;
    if (!sid || !IsValidSid(level) || *GetSidSubAuthorityCount(level) == 0) {
        return std::nullopt;
    }
    identity.user_sid = std::move(*sid);
    identity.integrity = *GetSidSubAuthority(level, *GetSidSubAuthorityCount(level) - 1);
    return identity;
}

// Why the peer `process_id` may not be talked to, or nothing.
std::optional<std::string> refusal_of(DWORD process_id, const win32::InstanceIdentity& own) {
    auto peer = process_identity(process_id);
    if (!peer) {
        return "cannot be identified";
    }
    return win32::peer_refusal(*peer, own);
}

struct Names {
    std::wstring identifier;
    std::wstring lock_path;
    win32::InstanceIdentity own;
};

// Holds a security descriptor made from SDDL for the duration of a call.
class Security {
public:
    explicit Security(const std::wstring& sddl) {
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                  &m_descriptor, nullptr)) {
            m_descriptor = nullptr;
        }
    }
    Security(const Security&) = delete;
    Security& operator=(const Security&) = delete;
    ~Security() { LocalFree(m_descriptor); }

    bool valid() const { return m_descriptor != nullptr; }
    // Puts this descriptor's access list (protected from inheritance, as the descriptor says),
    // and with `Part::OwnerToo` its owner, on the file or folder `object`. Set on the object
    // alone: nothing inside the claim's folder inherits from it.
    enum class Part { AccessList, OwnerToo };
    bool apply_to(HANDLE object, Part part) const {
        SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION;
        if (part == Part::OwnerToo) {
            what |= OWNER_SECURITY_INFORMATION;
        }
        return SetKernelObjectSecurity(object, what, m_descriptor) != FALSE;
    }
    SECURITY_ATTRIBUTES* attributes() {
        m_attributes = SECURITY_ATTRIBUTES{sizeof m_attributes, m_descriptor, FALSE};
        return &m_attributes;
    }

private:
    PSECURITY_DESCRIPTOR m_descriptor = nullptr;
    SECURITY_ATTRIBUTES m_attributes{};
};

// A folder of the claim, held open on its own handle: it is opened without following a reparse
// point, and without sharing delete access, so that it cannot be renamed or replaced while the
// launch works in it and what was checked on the handle stays what the path names.
struct HeldFolder {
    Handle handle;
    win32::FolderFacts facts;
};

Result<HeldFolder> open_folder(const std::wstring& path, DWORD access) {
    const std::string name = platform::win32::utf8_from_wide(path);
    HeldFolder folder{
        Handle(CreateFileW(path.c_str(), access | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)),
        {}};
    BY_HANDLE_FILE_INFORMATION information{};
    if (!folder.handle.valid() || !GetFileInformationByHandle(folder.handle.get(), &information)) {
        return fail(last_error("cannot open the folder " + name));
    }
    folder.facts.attributes = information.dwFileAttributes;
    if (!GetVolumeInformationByHandleW(folder.handle.get(), nullptr, 0, nullptr, nullptr,
                                       &folder.facts.volume_flags, nullptr, 0)) {
        // Unknown: the folder is held to what a volume that keeps security asks.
        folder.facts.volume_flags = FILE_PERSISTENT_ACLS;
    }
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if ((access & READ_CONTROL) != 0 &&
        GetSecurityInfo(folder.handle.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                        nullptr, nullptr, nullptr, &descriptor) == ERROR_SUCCESS &&
        owner != nullptr) {
        folder.facts.owner_sid = sid_text(owner);
    }
    LocalFree(descriptor);
    return folder;
}

// The folder of the claim, made when missing, and the folder of the identifier that holds it.
// Both lie in the user's profile, where other accounts cannot create anything; the claim's folder
// is the user's own and open to the user alone, which it is made again on every start, since one
// that exists may have been made open to others since.
struct ClaimFolder {
    HeldFolder parent;
    HeldFolder folder;
    std::wstring path;
    win32::FolderSecurity security = win32::FolderSecurity::Protect;
};

Result<ClaimFolder> instance_folder(const std::wstring& identifier,
                                    const win32::InstanceIdentity& own) {
    wchar_t* base = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &base);
    if (FAILED(hr) || base == nullptr) {
        CoTaskMemFree(base);
        return fail("the local application-data folder is unknown: " +
                    platform::win32::system_error_text(static_cast<DWORD>(hr)));
    }
    const std::wstring app = std::wstring(base) + L"\\" + identifier;
    CoTaskMemFree(base);
    if (!CreateDirectoryW(app.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        return fail(last_error("cannot create the folder " + platform::win32::utf8_from_wide(app)));
    }
    auto parent = open_folder(app, 0);
    if (!parent) {
        return fail(parent.error());
    }
    if (auto refusal = win32::folder_refusal(parent->facts.attributes)) {
        return fail("the folder " + platform::win32::utf8_from_wide(app) + " " + *refusal);
    }
    const std::wstring path = app + L"\\" + std::wstring(win32::instance_folder_name);
    const std::string name = platform::win32::utf8_from_wide(path);
    Security security(win32::instance_object_sddl(win32::InstanceObject::Folder, own));
    if (!security.valid()) {
        return fail(last_error("cannot describe the single-instance folder's security"));
    }
    if (!CreateDirectoryW(path.c_str(), security.attributes()) &&
        GetLastError() != ERROR_ALREADY_EXISTS) {
        return fail(last_error("cannot create the folder " + name));
    }
    // Opened to put the access list back once its owner is checked (an owner may always write
    // the list, whatever it says).
    auto folder = open_folder(path, READ_CONTROL | WRITE_DAC);
    if (!folder) {
        return fail(folder.error());
    }
    auto verdict = win32::claim_folder_security(folder->facts, own);
    if (!verdict) {
        return fail("the folder " + name + " " + verdict.error());
    }
    if (verdict.value() == win32::FolderSecurity::Protect &&
        !security.apply_to(folder->handle.get(), Security::Part::AccessList)) {
        return fail(last_error("cannot protect the folder " + name));
    }
    return ClaimFolder{std::move(parent).value(), std::move(folder).value(), path, verdict.value()};
}

// Milliseconds left until `deadline`, for a wait: at least 0, rounded up.
DWORD wait_until(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
}

// Reads or writes `size` bytes through an overlapped handle, all of them before `deadline`,
// giving up early when `stop` (if any) is set.
bool transfer(HANDLE pipe, bool write, char* data, DWORD size, Clock::time_point deadline,
              HANDLE stop = nullptr) {
    DWORD done_total = 0;
    while (done_total < size) {
        Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!event.valid()) {
            return false;
        }
        OVERLAPPED overlapped{};
        overlapped.hEvent = event.get();
        const BOOL started =
            write ? WriteFile(pipe, data + done_total, size - done_total, nullptr, &overlapped)
                  : ReadFile(pipe, data + done_total, size - done_total, nullptr, &overlapped);
        if (!started && GetLastError() != ERROR_IO_PENDING) {
            return false;
        }
        HANDLE waits[2] = {event.get(), stop};
        const DWORD woke =
            WaitForMultipleObjects(stop != nullptr ? 2 : 1, waits, FALSE, wait_until(deadline));
        DWORD done = 0;
        if (woke != WAIT_OBJECT_0) {
            CancelIoEx(pipe, &overlapped);
            GetOverlappedResult(pipe, &overlapped, &done, TRUE);
            return false;
        }
        if (!GetOverlappedResult(pipe, &overlapped, &done, FALSE) || done == 0) {
            return false;
        }
        done_total += done;
    }
    return true;
}

// An instance of the pipe `name`; `first` claims the name, failing when it exists already.
Handle create_pipe(const std::wstring& name, const win32::InstanceIdentity& own, bool first) {
    // Only this user, at this integrity level or above, may open the pipe; remote clients are
    // refused outright.
    Security security(win32::instance_object_sddl(win32::InstanceObject::Pipe, own));
    if (!security.valid()) {
        return Handle();
    }
    const DWORD open_mode =
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    return Handle(CreateNamedPipeW(
        name.c_str(), open_mode,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, security.attributes()));
}

// The sender's whole hand-over, within the message's deadline.
std::optional<HandOver> receive_hand_over(HANDLE pipe, const win32::InstanceIdentity& own,
                                          HANDLE stop) {
    const auto deadline = Clock::now() + hand_over_message_limit;
    ULONG client = 0;
    if (!GetNamedPipeClientProcessId(pipe, &client) || refusal_of(client, own)) {
        return std::nullopt;
    }
    std::string header(hand_over_header_length, '\0');
    if (!transfer(pipe, false, header.data(), static_cast<DWORD>(header.size()), deadline, stop)) {
        return std::nullopt;
    }
    auto length = hand_over_payload_length(header);
    if (!length) {
        return std::nullopt;
    }
    std::string payload(*length, '\0');
    if (!payload.empty() && !transfer(pipe, false, payload.data(),
                                      static_cast<DWORD>(payload.size()), deadline, stop)) {
        return std::nullopt;
    }
    return decode_hand_over_payload(payload);
}

// One sender's answer, given once: by its reply (`accept`, or refused when the reply is dropped
// unaccepted), or by the sender's thread when the sender goes or the server stops first. The
// pipe is written only while no answer has been given, and the thread disconnects it only after
// one has.
class PipeAnswer {
public:
    explicit PipeAnswer(HANDLE pipe)
        : m_pipe(pipe), m_given(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

    bool valid() const { return m_given.valid(); }
    // Set once the answer is given.
    HANDLE given_event() const { return m_given.get(); }

    // Gives the answer unless one was given; true when the sender was told that its hand-over is
    // taken.
    bool give(bool accepted) {
        std::lock_guard lock(m_mutex);
        if (m_given_already) {
            return false;
        }
        m_given_already = true;
        char answer = accepted ? hand_over_accepted : hand_over_refused;
        // One byte into a pipe's empty buffer: written at once, or the sender has gone.
        const bool told = transfer(m_pipe, true, &answer, 1, Clock::now() + answer_read_limit);
        SetEvent(m_given.get());
        return accepted && told;
    }

private:
    std::mutex m_mutex;
    HANDLE m_pipe;
    Handle m_given;
    bool m_given_already = false;
};

class PipeReply final : public HandOverReply {
public:
    explicit PipeReply(std::shared_ptr<PipeAnswer> answer) : m_answer(std::move(answer)) {}
    ~PipeReply() override { (void)m_answer->give(false); }
    bool accept() override { return m_answer->give(true); }

private:
    std::shared_ptr<PipeAnswer> m_answer;
};

// Waits until the sender has its answer (the hand-over's reply gives it; the sender going or the
// server stopping first refuses it), then until the sender has read it and closed its end, also
// when the server stops: disconnecting discards what the sender has not read yet.
void await_answer(HANDLE pipe, PipeAnswer& answer, HANDLE stop) {
    // A read that ends when the sender closes its end (it sends nothing after its message).
    Handle closed(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED overlapped{};
    overlapped.hEvent = closed.get();
    char more = 0;
    const bool watching = closed.valid() && (ReadFile(pipe, &more, 1, nullptr, &overlapped) ||
                                             GetLastError() == ERROR_IO_PENDING);
    HANDLE waits[3] = {answer.given_event(), stop, closed.get()};
    WaitForMultipleObjects(watching ? 3 : 2, waits, FALSE, INFINITE);
    (void)answer.give(false);
    if (watching) {
        DWORD done = 0;
        if (WaitForSingleObject(closed.get(), wait_until(Clock::now() + answer_read_limit)) !=
            WAIT_OBJECT_0) {
            CancelIoEx(pipe, &overlapped);
        }
        GetOverlappedResult(pipe, &overlapped, &done, TRUE);
    }
}

// The threads serving senders: started one per sender, joined once done.
class Senders {
public:
    Senders() = default;
    Senders(const Senders&) = delete;
    Senders& operator=(const Senders&) = delete;
    ~Senders() { join_all(); }

    // Runs `body` on a thread of its own; without a thread, on this one.
    void start(std::function<void()> body) {
        reap();
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto thread = platform::start_thread(0, [body = std::move(body), done] {
            body();
            *done = true;
        });
        if (!thread) {
            body();
            return;
        }
        m_running.push_back(Running{std::move(thread).value(), done});
    }

    // How many are still being served.
    std::size_t busy() {
        reap();
        return m_running.size();
    }

    // Hands one sender's hand-over to `receiver`, one at a time.
    void deliver(const InstanceServer::Receiver& receiver, HandOver hand_over,
                 std::unique_ptr<HandOverReply> reply) {
        std::lock_guard lock(m_deliver);
        receiver(std::move(hand_over), std::move(reply));
    }

    void join_all() {
        for (auto& running : m_running) {
            running.thread.join();
        }
        m_running.clear();
    }

private:
    struct Running {
        platform::Thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void reap() {
        for (auto it = m_running.begin(); it != m_running.end();) {
            if (*it->done) {
                it->thread.join();
                it = m_running.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::vector<Running> m_running;
    std::mutex m_deliver;
};

// Serves one connected sender: receives its hand-over, delivers it with its reply, waits for the
// answer to be given and read, and lets the sender go.
void serve_sender(HANDLE pipe, const win32::InstanceIdentity& own, HANDLE stop,
                  const InstanceServer::Receiver& receiver, Senders& senders) {
    if (auto hand_over = receive_hand_over(pipe, own, stop)) {
        auto answer = std::make_shared<PipeAnswer>(pipe);
        if (answer->valid()) {
            senders.deliver(receiver, std::move(*hand_over), std::make_unique<PipeReply>(answer));
            await_answer(pipe, *answer, stop);
        }
    }
    DisconnectNamedPipe(pipe);
}

class Win32Endpoint final : public detail::InstanceEndpoint {
public:
    Win32Endpoint(Handle lock, Handle pipe, Handle stop_event, std::wstring pipe_name,
                  win32::InstanceIdentity own)
        : m_lock(std::move(lock)),
          m_pipe(std::move(pipe)),
          m_stop(std::move(stop_event)),
          m_pipe_name(std::move(pipe_name)),
          m_own(std::move(own)) {}

    // Each connected sender is served on a thread of its own, within its own deadline, so that a
    // slow one holds up nobody else; what they hand over reaches `receiver` one at a time.
    //
    // `m_pipe` is always an instance of ours that listens or is about to: a connected one is
    // handed to its sender's thread only once the next instance exists, and one whose client
    // left or failed is disconnected and listens again. The pipe's name is therefore never
    // without an instance of ours, and no instance is made after the first one is gone.
    void serve(const InstanceServer::Receiver& receiver) override {
        Senders senders;
        for (;;) {
            if (senders.busy() >= max_concurrent_senders) {
                if (WaitForSingleObject(m_stop.get(), 20) == WAIT_OBJECT_0) {
                    break;
                }
                continue;
            }
            Connection connection = wait_for_client(m_pipe.get());
            if (connection == Connection::Stopped) {
                break;
            }
            if (connection == Connection::Connected && !m_listening.load()) {
                // The instance is ending: the sender finds the pipe broken and claims again,
                // while the pipe's name stays ours as long as the claim.
                connection = Connection::Left;
            }
            if (connection != Connection::Connected) {
                DisconnectNamedPipe(m_pipe.get());
                // A client that came and left is nothing to wait for; a failure may repeat.
                if (connection == Connection::Failed &&
                    WaitForSingleObject(m_stop.get(), 100) == WAIT_OBJECT_0) {
                    break;
                }
                continue;
            }
            Handle next = create_pipe(m_pipe_name, m_own, false);
            if (!next.valid()) {
                // No further instance for now: serve this sender here, then listen again.
                serve_sender(m_pipe.get(), m_own, m_stop.get(), receiver, senders);
                continue;
            }
            auto connected = std::make_shared<Handle>(std::exchange(m_pipe, std::move(next)));
            senders.start([connected, own = m_own, stop = m_stop.get(), &receiver, &senders] {
                serve_sender(connected->get(), own, stop, receiver, senders);
                connected->reset();
            });
        }
        senders.join_all();
    }

    void wake() override { SetEvent(m_stop.get()); }

    void stop_listening() override { m_listening = false; }

    void release() override {
        // The lock stops naming the pipe before the pipe goes: from then on another account may
        // take the pipe's name, and no launch may be sent there. Launches that read the empty
        // lock wait, and claim it once it is let go.
        LARGE_INTEGER start{};
        if (SetFilePointerEx(m_lock.get(), start, nullptr, FILE_BEGIN)) {
            SetEndOfFile(m_lock.get());
        }
        m_pipe.reset();
        m_lock.reset();
    }

private:
    enum class Connection { Connected, Left, Failed, Stopped };

    // Waits for a client on `pipe`.
    Connection wait_for_client(HANDLE pipe) {
        Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!event.valid()) {
            return Connection::Failed;
        }
        OVERLAPPED overlapped{};
        overlapped.hEvent = event.get();
        if (ConnectNamedPipe(pipe, &overlapped)) {
            return Connection::Connected;
        }
        switch (GetLastError()) {
            case ERROR_PIPE_CONNECTED:
                return Connection::Connected;
            case ERROR_NO_DATA:  // connected and closed again before we got to it
                return Connection::Left;
            case ERROR_IO_PENDING:
                break;
            default:
                return Connection::Failed;
        }
        HANDLE waits[2] = {event.get(), m_stop.get()};
        DWORD done = 0;
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
            CancelIoEx(pipe, &overlapped);
            GetOverlappedResult(pipe, &overlapped, &done, TRUE);
            return Connection::Stopped;
        }
        return GetOverlappedResult(pipe, &overlapped, &done, FALSE) ? Connection::Connected
                                                                    : Connection::Failed;
    }

    // Held for the whole run: the claim.
    Handle m_lock;
    Handle m_pipe;
    Handle m_stop;
    std::wstring m_pipe_name;
    win32::InstanceIdentity m_own;
    std::atomic<bool> m_listening{true};
};

// 16 random bytes as 32 lower-case hexadecimal digits.
Result<std::string> random_pipe_part() {
    std::array<std::uint8_t, 16> bytes{};
    auto filled = platform::fill_random(bytes);
    if (!filled) {
        return fail(filled.error());
    }
    std::string text;
    for (std::uint8_t b : bytes) {
        text += "0123456789abcdef"[b >> 4];
        text += "0123456789abcdef"[b & 15];
    }
    return text;
}

// The name of the pipe the running instance published in its lock file, or nothing while there is
// none (it is starting, or ending).
std::optional<std::wstring> published_pipe(const Names& names) {
    Handle lock(CreateFileW(names.lock_path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    char text[64];
    DWORD read = 0;
    if (!lock.valid() || !ReadFile(lock.get(), text, sizeof text, &read, nullptr)) {
        return std::nullopt;
    }
    return win32::instance_pipe_name(names.identifier, std::string_view(text, read));
}

class Win32Claimer final : public detail::InstanceClaimer {
public:
    Win32Claimer(Names names, ClaimFolder folder)
        : m_names(std::move(names)), m_folder(std::move(folder)) {}

    // The claim is the lock file held open without sharing write access: it lasts as long as the
    // process holds the handle, however the process ends.
    Result<std::unique_ptr<detail::InstanceEndpoint>> try_claim() override {
        Security security(
            win32::instance_object_sddl(win32::InstanceObject::LockFile, m_names.own));
        if (!security.valid()) {
            return fail(last_error("cannot describe the instance lock's security"));
        }
        Handle lock(CreateFileW(m_names.lock_path.c_str(), GENERIC_WRITE | WRITE_DAC | WRITE_OWNER,
                                FILE_SHARE_READ, security.attributes(), CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
        const DWORD opened = GetLastError();
        if (!lock.valid()) {
            if (opened == ERROR_SHARING_VIOLATION) {
                // Another instance holds it, or another program does (see `send`).
                return std::unique_ptr<detail::InstanceEndpoint>();
            }
            return fail("cannot create the instance lock: " +
                        platform::win32::system_error_text(opened));
        }
        // A file that existed keeps its descriptor through CREATE_ALWAYS: the claim's goes back.
        if (opened == ERROR_ALREADY_EXISTS && m_folder.security == win32::FolderSecurity::Protect &&
            !security.apply_to(lock.get(), Security::Part::OwnerToo)) {
            return fail(last_error("cannot protect the instance lock"));
        }
        auto part = random_pipe_part();
        if (!part) {
            return fail("cannot name the instance pipe: " + part.error());
        }
        std::wstring pipe_name = *win32::instance_pipe_name(m_names.identifier, part.value());
        Handle pipe = create_pipe(pipe_name, m_names.own, true);
        if (!pipe.valid()) {
            return fail(last_error("cannot create the instance pipe"));
        }
        DWORD written = 0;
        if (!WriteFile(lock.get(), part.value().data(), static_cast<DWORD>(part.value().size()),
                       &written, nullptr) ||
            written != part.value().size()) {
            return fail(last_error("cannot publish the instance pipe"));
        }
        Handle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!stop.valid()) {
            return fail(last_error("cannot create an event"));
        }
        return std::unique_ptr<detail::InstanceEndpoint>(new Win32Endpoint(
            std::move(lock), std::move(pipe), std::move(stop), std::move(pipe_name), m_names.own));
    }

    detail::SendResult send(const std::string& message, std::chrono::milliseconds limit) override {
        using detail::SendOutcome;
        const auto deadline = Clock::now() + limit;
        const DWORD limit_ms = wait_until(deadline);
        auto pipe_name = published_pipe(m_names);
        if (!pipe_name) {
            return held_by_no_instance();
        }
        Handle pipe(CreateFileW(pipe_name->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, win32::instance_pipe_client_flags, nullptr));
        if (!pipe.valid()) {
            const DWORD error = GetLastError();
            if (error == ERROR_FILE_NOT_FOUND) {
                return held_by_no_instance();
            }
            if (error == ERROR_PIPE_BUSY) {
                // Every instance of the pipe is serving someone: wait a little for one to free up.
                WaitNamedPipeW(pipe_name->c_str(), limit_ms < 1000 ? limit_ms : 1000);
                return {SendOutcome::NotListening, "the running instance is busy"};
            }
            return {SendOutcome::Failed, "cannot reach the running instance: " +
                                             platform::win32::system_error_text(error)};
        }
        ULONG server = 0;
        if (!GetNamedPipeServerProcessId(pipe.get(), &server)) {
            return {SendOutcome::Failed, last_error("cannot identify the running instance")};
        }
        if (auto refusal = refusal_of(server, m_names.own)) {
            return {SendOutcome::Failed,
                    "the single-instance pipe is served by a process that " + *refusal};
        }
        char answer = 0;
        std::string outgoing = message;  // the transfer's buffer
        if (!transfer(pipe.get(), true, outgoing.data(), static_cast<DWORD>(outgoing.size()),
                      deadline) ||
            !transfer(pipe.get(), false, &answer, 1, deadline)) {
            // A pipe that breaks early is an instance that ended or dropped us: claim again.
            return {Clock::now() < deadline ? SendOutcome::NotListening : SendOutcome::Failed,
                    "the running instance did not accept the hand-over"};
        }
        return detail::answer_outcome(answer);
    }

private:
    // The lock is held, but names no pipe that exists. An instance holds it so only for the
    // moment it takes to start or to end: a launch that still finds it so once its patience is
    // up finds another program (a backup or scanning tool) holding the file open without sharing
    // write access.
    detail::SendResult held_by_no_instance() const {
        return {detail::SendOutcome::NotListening,
                "another program holds the instance lock " +
                    platform::win32::utf8_from_wide(m_names.lock_path) +
                    " open, and no running instance answers"};
    }

    Names m_names;
    // Held while this launch claims or hands over.
    ClaimFolder m_folder;
};

}  // namespace

namespace win32 {

std::wstring instance_lock_name(DWORD session) {
    return L"session-" + std::to_wstring(session) + L".lock";
}

std::optional<std::wstring> instance_pipe_name(std::wstring_view identifier,
                                               std::string_view published) {
    constexpr std::size_t digits = 32;
    if (published.size() != digits ||
        published.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
        return std::nullopt;
    }
    return L"\\\\.\\pipe\\" + std::wstring(identifier) + L".single-instance." +
           std::wstring(published.begin(), published.end());
}

std::optional<std::string> peer_refusal(const InstanceIdentity& peer, const InstanceIdentity& own) {
    if (peer.session != own.session) {
        return "runs in another session";
    }
    if (peer.user_sid != own.user_sid) {
        return "runs as another user";
    }
    if (peer.integrity < own.integrity) {
        return "runs at a lower integrity level";
    }
    return std::nullopt;
}

std::optional<std::string> folder_refusal(DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return "is a reparse point (a junction or a link)";
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return "is not a folder";
    }
    return std::nullopt;
}

Result<FolderSecurity> claim_folder_security(const FolderFacts& facts,
                                             const InstanceIdentity& own) {
    if (auto refusal = folder_refusal(facts.attributes)) {
        return fail(*refusal);
    }
    if ((facts.volume_flags & FILE_PERSISTENT_ACLS) == 0) {
        return FolderSecurity::NoneKept;
    }
    if (facts.owner_sid != own.user_sid) {
        return fail("belongs to another account");
    }
    return FolderSecurity::Protect;
}

std::wstring instance_object_sddl(InstanceObject object, const InstanceIdentity& own) {
    const std::wstring& user = own.user_sid;
    switch (object) {
        case InstanceObject::Folder:
            return L"O:" + user + L"D:P(A;OICI;FA;;;" + user + L")";
        case InstanceObject::LockFile:
            return L"O:" + user + L"D:P(A;;FA;;;" + user + L")";
        case InstanceObject::Pipe:
            break;
    }
    return L"O:" + user + L"D:P(A;;GA;;;" + user + L")S:(ML;;NWNR;;;S-1-16-" +
           std::to_wstring(own.integrity) + L")";
}

}  // namespace win32

Result<std::unique_ptr<detail::InstanceClaimer>> detail::open_instance_claimer(
    std::string_view identifier) {
    auto own = process_identity(GetCurrentProcessId());
    if (!own) {
        return fail(last_error("cannot read the user's identity"));
    }
    const std::wstring id = platform::win32::wide_from_utf8(identifier);
    auto folder = instance_folder(id, *own);
    if (!folder) {
        return fail(folder.error());
    }
    const std::wstring lock_path = folder->path + L"\\" + win32::instance_lock_name(own->session);
    return std::unique_ptr<detail::InstanceClaimer>(
        new Win32Claimer(Names{id, lock_path, std::move(*own)}, std::move(folder).value()));
}

}  // namespace kelvo::shell
