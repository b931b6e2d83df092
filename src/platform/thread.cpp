/*
 * Wraps start_thread so that a thread that cannot be created is a panic whose message names the
 * requested stack size.
 */
#include "platform/thread.h"

#include "base/panic.h"

namespace kelvo::platform {

Thread spawn_thread(std::size_t stack_bytes, std::function<void()> body) {
    auto started = start_thread(stack_bytes, std::move(body));
    if (!started) {
        if (stack_bytes == 0) {
            panic("unable to create thread: " + started.error());
        }
        // Whole mebibytes print as MiB: 8388608 bytes gives "8MiB", while 100000 bytes gives
        // "100000 byte".
        std::string size = stack_bytes % (1024 * 1024) == 0
                               ? std::to_string(stack_bytes / (1024 * 1024)) + "MiB"
                               : std::to_string(stack_bytes) + " byte";
        panic("unable to create thread with " + size + " stack: " + started.error());
    }
    return std::move(started).value();
}

}  // namespace kelvo::platform
