#include "common/env.h"

#include <cstring>

#include <windows.h>

// The largest value Windows lets a process hold, and its terminator.
static const DWORD kValueRoom = 32768;

// Names are case-blind in the Windows environment itself, so one spelling
// can never shadow another.
long env_get(const char* name, char* out, size_t capacity) {
    static char value[kValueRoom];
    SetLastError(ERROR_SUCCESS);
    DWORD length = GetEnvironmentVariableA(name, value, kValueRoom);
    // A defined but empty variable also gives 0; only the error tells them apart.
    if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
        out[0] = '\0';
        return -1;
    }
    if (length >= kValueRoom) {
        // Longer than Windows allows a value to be set: nothing to cut from.
        out[0] = '\0';
        return static_cast<long>(length - 1);
    }
    size_t copied = length < capacity ? length : capacity - 1;
    std::memcpy(out, value, copied);
    out[copied] = '\0';
    return static_cast<long>(length);
}
