// The channel between a second launch of the program and the instance already running.
//
// The first launch claims the instance for the user (`claim_instance`) and keeps a server that
// receives hand-overs; a later launch finds it claimed, hands its command line and working folder
// over, and is then expected to end. The claim is released when the server is stopped or when the
// process ends, however it ends, so a crashed instance never blocks the next start.
//
// Linux: a lock file held with flock(2) for the whole run and a Unix-domain stream socket beside
// it, in a folder only the user can enter (see `linux_desktop::private_runtime_folder`); each side
// also checks that the peer runs as the same user. Windows: a lock file held open without sharing
// write access, in a folder of the user's local application data that only the user may enter, and
// a pipe whose random name the holder writes into that file; the pipe refuses remote clients,
// other users and lower integrity levels, and each side checks the peer's user, session and
// integrity level (see `win32/single_instance_win32.h`).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "platform/thread.h"

namespace kelvo::shell {

// What a second launch hands over.
struct HandOver {
    std::vector<std::string> arguments;  // the program path first
    std::string working_folder;

    bool operator==(const HandOver&) const = default;
};

// The wire form of a hand-over: the 4 bytes "KHO1", the payload's length (unsigned 32-bit,
// little-endian), then the payload: the number of arguments, each argument's length and bytes,
// the working folder's length and bytes (every number unsigned 32-bit, little-endian). The
// running instance answers one byte once its event loop has taken the hand-over to run:
// `hand_over_accepted`; or `hand_over_refused` when it is ending and will not run it, and the
// sender then claims the instance again. The whole message is due within `hand_over_message_limit`
// of the connection being taken.
std::string encode_hand_over(const HandOver& hand_over);

// The payload's length from the 8-byte header, or nothing when the header is not ours or
// announces more than `max_hand_over_payload` bytes.
std::optional<std::size_t> hand_over_payload_length(std::string_view header);
// The hand-over from its payload, or nothing when the payload is malformed (a count or length
// that runs past its end, or bytes left over).
std::optional<HandOver> decode_hand_over_payload(std::string_view payload);

inline constexpr std::size_t hand_over_header_length = 8;
inline constexpr std::size_t max_hand_over_payload = 1024 * 1024;
inline constexpr char hand_over_accepted = '\x06';
inline constexpr char hand_over_refused = '\x15';
// Far beyond what a launch needs for the largest message, and short enough that senders that
// stall keep no launch out for long.
inline constexpr std::chrono::milliseconds hand_over_message_limit{1000};

// The running instance's answer to one sender, given once.
class HandOverReply {
public:
    HandOverReply() = default;
    HandOverReply(const HandOverReply&) = delete;
    HandOverReply& operator=(const HandOverReply&) = delete;
    // A reply destroyed unaccepted tells the sender that the instance is ending.
    virtual ~HandOverReply() = default;
    // Tells the sender that its hand-over is taken. False when the sender can no longer be told
    // (it has gone, or has been told that the instance is ending): the hand-over must then not
    // be run, since the sender goes on to claim the instance itself. Any thread.
    virtual bool accept() = 0;
};

namespace detail {
class InstanceEndpoint;
}

// The running instance's end of the channel.
class InstanceServer {
public:
    using Receiver = std::function<void(HandOver, std::unique_ptr<HandOverReply>)>;

    explicit InstanceServer(std::unique_ptr<detail::InstanceEndpoint> endpoint);
    InstanceServer(const InstanceServer&) = delete;
    InstanceServer& operator=(const InstanceServer&) = delete;
    ~InstanceServer();

    // Starts a thread that accepts hand-overs and calls `receiver` on that thread with each one
    // and the reply its sender waits for. Fails when the thread cannot start or it has started
    // already.
    Result<void> start(Receiver receiver);

    // Turns further senders away at once, keeping the claim: they find no instance listening
    // and try the claim again until `stop` gives it up. Senders under way are still served.
    // Any thread.
    void stop_listening();

    // Stops accepting, waits for the thread to end and gives the claim up, so that the next
    // launch becomes the running instance. Stopping again does nothing; destroying stops.
    void stop();

private:
    std::unique_ptr<detail::InstanceEndpoint> m_endpoint;
    std::optional<platform::Thread> m_thread;
    bool m_stopped = false;
};

// The outcome of a launch that found another instance running: its hand-over was accepted.
struct HandedOver {};

using InstanceClaim = std::variant<std::unique_ptr<InstanceServer>, HandedOver>;

// Becomes the running instance for `identifier` (the application's reverse-domain identifier),
// or hands `own` over to the instance that is running. The claim is per user (and on Windows per
// session). A running instance that is still starting up is waited for, at most `patience`.
// Fails with a text when neither can be done: the run-time folder is unusable, the running
// instance does not answer within `patience`, or the system refuses.
Result<InstanceClaim> claim_instance(std::string_view identifier, const HandOver& own,
                                     std::chrono::milliseconds patience);

namespace detail {

// What each operating system gives the channel: the running instance's endpoint...
class InstanceEndpoint {
public:
    virtual ~InstanceEndpoint() = default;
    // Accepts hand-overs and calls `receiver` with each until `wake` is called (server thread).
    virtual void serve(const InstanceServer::Receiver& receiver) = 0;
    // Makes `serve` return soon; any thread.
    virtual void wake() = 0;
    // Makes `serve` take no further senders (see `InstanceServer::stop_listening`); any thread.
    virtual void stop_listening() = 0;
    // Gives the claim up; `serve` has returned or never ran.
    virtual void release() = 0;
};

enum class SendOutcome {
    Accepted,
    // Nobody answers yet, or the answer is that the instance is ending (it is starting, busy or
    // ending; a connection that breaks before the answer is one of these): try again.
    NotListening,
    Failed,
};

struct SendResult {
    SendOutcome outcome = SendOutcome::Failed;
    std::string text;
};

// What the running instance's one-byte answer means for the sender.
SendResult answer_outcome(char answer);

// ...and a launch's way to claim the instance or reach the one that holds it.
class InstanceClaimer {
public:
    virtual ~InstanceClaimer() = default;
    // The endpoint when this launch now holds the claim; null when another instance holds it.
    virtual Result<std::unique_ptr<InstanceEndpoint>> try_claim() = 0;
    // Sends `message` to the instance that holds the claim and waits at most `limit` for its
    // answer.
    virtual SendResult send(const std::string& message, std::chrono::milliseconds limit) = 0;
};

// Per operating system: the claimer for `identifier`, or why there can be none.
Result<std::unique_ptr<InstanceClaimer>> open_instance_claimer(std::string_view identifier);

}  // namespace detail

}  // namespace kelvo::shell
