/*
 * Encodes and decodes hand-over messages and drives both ends of the channel over the per-system
 * claimer and endpoint. A launch's claim_instance loops: it tries the claim, and if another
 * process holds it, it sends the encoded message. It then succeeds on Accepted, fails on Failed or
 * at the deadline, and otherwise sleeps 20 ms and tries again. The running side's InstanceServer
 * runs the endpoint's serve loop on a thread of its own. Stop wakes and joins that thread before
 * releasing the claim.
 */
#include "shell/single_instance_channel.h"

#include <algorithm>
#include <cstdint>
#include <thread>

namespace kelvo::shell {
namespace {

constexpr std::string_view magic = "KHO1";

// Little-endian, lowest byte first: 0x00000102 becomes the bytes 02 01 00 00.
void put_u32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out += static_cast<char>((value >> shift) & 0xff);
    }
}

// Reads an unsigned 32-bit number at the front of `in` and drops it from there.
std::optional<std::uint32_t> take_u32(std::string_view& in) {
    if (in.size() < 4) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        // The cast through unsigned char keeps a byte such as 0xff from sign-extending and setting
        // the high bits.
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    }
    in.remove_prefix(4);
    return value;
}

std::optional<std::string> take_text(std::string_view& in) {
    auto length = take_u32(in);
    // A length that runs past the remaining bytes fails instead of being cut short, which also
    // keeps substr in range.
    if (!length || *length > in.size()) {
        return std::nullopt;
    }
    std::string text(in.substr(0, *length));
    in.remove_prefix(*length);
    return text;
}

void put_text(std::string& out, std::string_view text) {
    put_u32(out, static_cast<std::uint32_t>(text.size()));
    out += text;
}

}  // namespace

std::string encode_hand_over(const HandOver& hand_over) {
    std::string payload;
    put_u32(payload, static_cast<std::uint32_t>(hand_over.arguments.size()));
    for (const auto& argument : hand_over.arguments) {
        put_text(payload, argument);
    }
    put_text(payload, hand_over.working_folder);

    // Header, then payload. With one argument "a" and an empty folder, the payload is 4 + (4 + 1)
    // + 4 = 13 bytes, so the message is 8 + 13 = 21 bytes.
    std::string message(magic);
    put_u32(message, static_cast<std::uint32_t>(payload.size()));
    return message + payload;
}

std::optional<std::size_t> hand_over_payload_length(std::string_view header) {
    // Checking the size first means the magic comparison and take_u32 see exactly 8 bytes.
    if (header.size() != hand_over_header_length || header.substr(0, 4) != magic) {
        return std::nullopt;
    }
    header.remove_prefix(4);
    auto length = take_u32(header);
    // The length handed back never exceeds max_hand_over_payload (1 MiB).
    if (!length || *length > max_hand_over_payload) {
        return std::nullopt;
    }
    return *length;
}

std::optional<HandOver> decode_hand_over_payload(std::string_view payload) {
    auto count = take_u32(payload);
    if (!count) {
        return std::nullopt;
    }
    HandOver hand_over;
    // Every argument takes at least its 4-byte length, which bounds the count before reserving.
    if (*count > payload.size() / 4) {
        return std::nullopt;
    }
    hand_over.arguments.reserve(*count);
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto argument = take_text(payload);
        if (!argument) {
            return std::nullopt;
        }
        hand_over.arguments.push_back(std::move(*argument));
    }
    auto folder = take_text(payload);
    // Bytes left after the folder make the payload malformed, so both sides must agree on the
    // whole layout.
    if (!folder || !payload.empty()) {
        return std::nullopt;
    }
    hand_over.working_folder = std::move(*folder);
    return hand_over;
}

InstanceServer::InstanceServer(std::unique_ptr<detail::InstanceEndpoint> endpoint)
    : m_endpoint(std::move(endpoint)) {}

InstanceServer::~InstanceServer() {
    stop();
}

void InstanceServer::stop_listening() {
    m_endpoint->stop_listening();
}

Result<void> InstanceServer::start(Receiver receiver) {
    // Only one start per server: a second start, or a start after stop, fails.
    if (m_thread || m_stopped) {
        return fail("the single-instance server has started already");
    }
    auto thread =
        platform::start_thread(0, [endpoint = m_endpoint.get(), receiver = std::move(receiver)] {
            endpoint->serve(receiver);
        });
    if (!thread) {
        return fail(thread.error());
    }
    m_thread.emplace(std::move(thread).value());
    return {};
}

void InstanceServer::stop() {
    if (m_stopped) {
        return;
    }
    // Set before joining, so a second stop, including the destructor's, returns at once.
    m_stopped = true;
    if (m_thread) {
        // Wake comes before join, so that serve returns and the join can end.
        m_endpoint->wake();
        m_thread->join();
        m_thread.reset();
    }
    // Runs whether or not the thread ever started, which meets release's precondition that serve
    // has returned or never ran.
    m_endpoint->release();
}

// Any byte other than the two known answers counts as Failed, and that ends the sender's retries.
detail::SendResult detail::answer_outcome(char answer) {
    if (answer == hand_over_accepted) {
        return {SendOutcome::Accepted, {}};
    }
    if (answer == hand_over_refused) {
        return {SendOutcome::NotListening, "the running instance is ending"};
    }
    return {SendOutcome::Failed, "the running instance did not accept the hand-over"};
}

Result<InstanceClaim> claim_instance(std::string_view identifier, const HandOver& own,
                                     std::chrono::milliseconds patience) {
    using Clock = std::chrono::steady_clock;
    auto claimer = detail::open_instance_claimer(identifier);
    if (!claimer) {
        return fail("single instance: " + claimer.error());
    }
    const std::string message = encode_hand_over(own);
    // The deadline is fixed once, so time spent inside send counts against the patience.
    const auto deadline = Clock::now() + patience;
    for (;;) {
        auto claimed = claimer.value()->try_claim();
        if (!claimed) {
            return fail("single instance: " + claimed.error());
        }
        if (claimed.value()) {
            return InstanceClaim(std::make_unique<InstanceServer>(std::move(claimed).value()));
        }
        // Another instance holds the claim: it runs, or it is about to listen, or it is ending.
        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // At least 1 ms, so a deadline already passed still gives send a positive limit. With 3 ms
        // left, send waits up to 3 ms.
        const detail::SendResult sent =
            claimer.value()->send(message, std::max(remaining, std::chrono::milliseconds(1)));
        if (sent.outcome == detail::SendOutcome::Accepted) {
            return InstanceClaim(HandedOver{});
        }
        // A NotListening answer before the deadline leads to a retry. At the deadline, the error
        // carries the last send's text.
        if (sent.outcome == detail::SendOutcome::Failed || Clock::now() >= deadline) {
            return fail("single instance: " + sent.text);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace kelvo::shell
