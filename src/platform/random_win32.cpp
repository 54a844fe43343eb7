// The system random source on Windows: the system's preferred generator (BCryptGenRandom).
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

#include "platform/random.h"

namespace vesk::platform {

Result<void> system_random(unsigned char* out, std::size_t size) {
    while (size > 0) {
        const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
        const NTSTATUS status = ::BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (status < 0)
            return fail("BCryptGenRandom failed with status 0x" + [status] {
                static constexpr char kHex[] = "0123456789abcdef";
                std::string text;
                for (int shift = 28; shift >= 0; shift -= 4)
                    text += kHex[(static_cast<unsigned long>(status) >> shift) & 0xF];
                return text;
            }());
        out += chunk;
        size -= chunk;
    }
    return {};
}

}  // namespace vesk::platform
