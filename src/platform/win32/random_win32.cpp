#include <windows.h>
// windows.h first: bcrypt.h relies on its types.
#include <bcrypt.h>

#include <string>

#include "platform/random.h"

namespace kelvo::platform {

Result<void> fill_random(std::span<std::uint8_t> out) {
    // BCryptGenRandom takes a ULONG count; fill in pieces so that any size works.
    std::size_t done = 0;
    while (done < out.size()) {
        const std::size_t left = out.size() - done;
        const ULONG piece = left > 0x10000000u ? 0x10000000u : static_cast<ULONG>(left);
        NTSTATUS status =
            BCryptGenRandom(nullptr, out.data() + done, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (status < 0) {
            return fail("BCryptGenRandom failed with status " +
                        std::to_string(static_cast<unsigned long>(status)));
        }
        done += piece;
    }
    return {};
}

}  // namespace kelvo::platform
