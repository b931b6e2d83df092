#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "platform/win32/text_win32.h"
#include "shell/single_instance_channel.h"

namespace kelvo::shell {
namespace {

using Clock = std::chrono::steady_clock;

// How long the running instance gives a sender for its whole exchange: the message, and reading
// the answer.
constexpr std::chrono::seconds receive_limit{5};
// Senders served at the same time, each on a thread of its own. Beyond this many, further senders
// wait (their pipe is busy) until one of them is done or its time is up.
constexpr std::size_t max_concurrent_senders = 8;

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

// The TOKEN_USER of a process, holding the SID of the user it runs as; empty when it cannot be
// read (a process of another user cannot be opened).
std::vector<BYTE> process_user(DWORD process_id) {
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id));
    HANDLE raw_token = nullptr;
    if (!process.valid() || !OpenProcessToken(process.get(), TOKEN_QUERY, &raw_token)) {
        return {};
    }
    Handle token(raw_token);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
        return {};
    }
    return buffer;
}

PSID sid_of(std::vector<BYTE>& token_user) {
    return reinterpret_cast<TOKEN_USER*>(token_user.data())->User.Sid;
}

// True when the process `process_id` runs as this process's user in this process's session.
bool same_user_and_session(DWORD process_id) {
    DWORD own_session = 0;
    DWORD peer_session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &own_session) ||
        !ProcessIdToSessionId(process_id, &peer_session) || own_session != peer_session) {
        return false;
    }
    std::vector<BYTE> own = process_user(GetCurrentProcessId());
    std::vector<BYTE> peer = process_user(process_id);
    return !own.empty() && !peer.empty() && EqualSid(sid_of(own), sid_of(peer));
}

struct Names {
    std::wstring mutex;
    std::wstring pipe;
    std::wstring user_sid;
};

// The mutex lives in the session's own namespace ("Local\"). Pipe names are machine-wide, so the
// pipe's name carries the session and the user.
Result<Names> names_for(std::string_view identifier) {
    std::vector<BYTE> user = process_user(GetCurrentProcessId());
    DWORD session = 0;
    if (user.empty() || !ProcessIdToSessionId(GetCurrentProcessId(), &session)) {
        return fail(last_error("cannot read the user's identity"));
    }
    wchar_t* sid_text = nullptr;
    if (!ConvertSidToStringSidW(sid_of(user), &sid_text)) {
        return fail(last_error("cannot read the user's identity"));
    }
    std::wstring sid(sid_text);
    LocalFree(sid_text);
    const std::wstring id = platform::win32::wide_from_utf8(identifier);
    return Names{
        L"Local\\" + id + L".single-instance",
        L"\\\\.\\pipe\\" + id + L".single-instance." + std::to_wstring(session) + L"." + sid, sid};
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

Handle create_pipe(const Names& names, bool first) {
    // Only this user may open the pipe; remote clients are refused outright.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const std::wstring sddl = L"D:P(A;;GA;;;" + names.user_sid + L")";
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        return Handle();
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    const DWORD open_mode =
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    Handle pipe(CreateNamedPipeW(
        names.pipe.c_str(), open_mode,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, &attributes));
    LocalFree(descriptor);
    return pipe;
}

std::optional<HandOver> receive_hand_over(HANDLE pipe, HANDLE stop) {
    const auto deadline = Clock::now() + receive_limit;
    ULONG client = 0;
    if (!GetNamedPipeClientProcessId(pipe, &client) || !same_user_and_session(client)) {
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
    auto hand_over = decode_hand_over_payload(payload);
    char answer = hand_over_accepted;
    if (!hand_over || !transfer(pipe, true, &answer, 1, deadline, stop)) {
        return std::nullopt;
    }
    // Disconnecting discards what the sender has not read yet: wait until it has read the answer
    // and closed its end (the read then fails), or the limit passes.
    char more = 0;
    transfer(pipe, false, &more, 1, deadline, stop);
    return hand_over;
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
    void deliver(const InstanceServer::Receiver& receiver, HandOver hand_over) {
        std::lock_guard lock(m_deliver);
        receiver(std::move(hand_over));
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

class Win32Endpoint final : public detail::InstanceEndpoint {
public:
    Win32Endpoint(Handle mutex, Handle first_pipe, Handle stop_event, Names names)
        : m_mutex(std::move(mutex)),
          m_first_pipe(std::move(first_pipe)),
          m_stop(std::move(stop_event)),
          m_names(std::move(names)) {}

    // Each connected sender is served on a thread of its own, within its own deadline, so that a
    // slow one holds up nobody else; what they hand over reaches `receiver` one at a time.
    void serve(const InstanceServer::Receiver& receiver) override {
        Senders senders;
        Handle pipe = std::move(m_first_pipe);
        for (;;) {
            if (senders.busy() >= max_concurrent_senders) {
                if (WaitForSingleObject(m_stop.get(), 20) == WAIT_OBJECT_0) {
                    break;
                }
                continue;
            }
            if (!pipe.valid()) {
                pipe = create_pipe(m_names, false);
            }
            if (!pipe.valid() || !wait_for_client(pipe.get())) {
                pipe.reset();
                if (WaitForSingleObject(m_stop.get(), 100) == WAIT_OBJECT_0) {
                    break;
                }
                continue;
            }
            // The next instance exists before this one goes, so the name is never free for
            // another program to take.
            Handle next = create_pipe(m_names, false);
            auto connected = std::make_shared<Handle>(std::move(pipe));
            pipe = std::move(next);
            senders.start([connected, stop = m_stop.get(), &receiver, &senders] {
                auto hand_over = receive_hand_over(connected->get(), stop);
                DisconnectNamedPipe(connected->get());
                connected->reset();
                if (hand_over) {
                    senders.deliver(receiver, std::move(*hand_over));
                }
            });
        }
        senders.join_all();
    }

    void wake() override { SetEvent(m_stop.get()); }

    void release() override {
        m_first_pipe.reset();  // when `serve` never ran
        m_mutex.reset();
    }

private:
    // Waits for a client on `pipe`; false when stopped or the wait failed.
    bool wait_for_client(HANDLE pipe) {
        Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!event.valid()) {
            return false;
        }
        OVERLAPPED overlapped{};
        overlapped.hEvent = event.get();
        if (ConnectNamedPipe(pipe, &overlapped)) {
            return true;
        }
        const DWORD error = GetLastError();
        if (error == ERROR_PIPE_CONNECTED) {
            return true;
        }
        if (error != ERROR_IO_PENDING) {
            return false;
        }
        HANDLE waits[2] = {event.get(), m_stop.get()};
        DWORD done = 0;
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
            CancelIoEx(pipe, &overlapped);
            GetOverlappedResult(pipe, &overlapped, &done, TRUE);
            return false;
        }
        return GetOverlappedResult(pipe, &overlapped, &done, FALSE) != 0;
    }

    Handle m_mutex;
    Handle m_first_pipe;
    Handle m_stop;
    Names m_names;
};

class Win32Claimer final : public detail::InstanceClaimer {
public:
    explicit Win32Claimer(Names names) : m_names(std::move(names)) {}

    // The claim is the session's mutex: it exists as long as a process holds a handle to it.
    Result<std::unique_ptr<detail::InstanceEndpoint>> try_claim() override {
        Handle mutex(CreateMutexW(nullptr, FALSE, m_names.mutex.c_str()));
        if (!mutex.valid()) {
            return fail(last_error("cannot create the instance mutex"));
        }
        if (GetLastError() == ERROR_ALREADY_EXISTS) {
            // Our handle must not keep an ending instance's mutex alive while we retry.
            return std::unique_ptr<detail::InstanceEndpoint>();
        }
        // The first pipe instance claims the name; if someone else holds it already, the name is
        // taken by a program we must not talk to.
        Handle pipe = create_pipe(m_names, true);
        if (!pipe.valid()) {
            return fail(last_error("cannot create the instance pipe"));
        }
        Handle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!stop.valid()) {
            return fail(last_error("cannot create an event"));
        }
        return std::unique_ptr<detail::InstanceEndpoint>(
            new Win32Endpoint(std::move(mutex), std::move(pipe), std::move(stop), m_names));
    }

    detail::SendResult send(const std::string& message, std::chrono::milliseconds limit) override {
        using detail::SendOutcome;
        const auto deadline = Clock::now() + limit;
        const DWORD limit_ms = wait_until(deadline);
        Handle pipe(CreateFileW(m_names.pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
        if (!pipe.valid()) {
            const DWORD error = GetLastError();
            if (error == ERROR_FILE_NOT_FOUND) {
                return {SendOutcome::NotListening, "the running instance does not listen"};
            }
            if (error == ERROR_PIPE_BUSY) {
                // Every instance of the pipe is serving someone: wait a little for one to free up.
                WaitNamedPipeW(m_names.pipe.c_str(), limit_ms < 1000 ? limit_ms : 1000);
                return {SendOutcome::NotListening, "the running instance is busy"};
            }
            return {SendOutcome::Failed, "cannot reach the running instance: " +
                                             platform::win32::system_error_text(error)};
        }
        ULONG server = 0;
        if (!GetNamedPipeServerProcessId(pipe.get(), &server) || !same_user_and_session(server)) {
            return {SendOutcome::Failed, "the single-instance pipe belongs to another user"};
        }
        char answer = 0;
        std::string outgoing = message;  // the transfer's buffer
        if (!transfer(pipe.get(), true, outgoing.data(), static_cast<DWORD>(outgoing.size()),
                      deadline) ||
            !transfer(pipe.get(), false, &answer, 1, deadline) || answer != hand_over_accepted) {
            return {SendOutcome::Failed, "the running instance did not accept the hand-over"};
        }
        return {SendOutcome::Accepted, {}};
    }

private:
    Names m_names;
};

}  // namespace

Result<std::unique_ptr<detail::InstanceClaimer>> detail::open_instance_claimer(
    std::string_view identifier) {
    auto names = names_for(identifier);
    if (!names) {
        return fail(names.error());
    }
    return std::unique_ptr<detail::InstanceClaimer>(new Win32Claimer(std::move(names).value()));
}

}  // namespace kelvo::shell
