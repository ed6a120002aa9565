#include "common/random.h"

// bcrypt.h takes its types from windows.h and does not include it.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

bool random_bytes(void* out, size_t count) {
    unsigned char* bytes = static_cast<unsigned char*>(out);
    while (count > 0) {
        ULONG chunk = count > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<ULONG>(count);
        if (BCryptGenRandom(nullptr, bytes, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0)
            return false;
        bytes += chunk;
        count -= chunk;
    }
    return true;
}
