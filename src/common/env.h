#pragma once

#include <cstddef>

/// Looks up an environment variable, ignoring the case of its name; where
/// several names differ only in case, the exact spelling wins.
/// Returns -1 when the variable is absent, else the full length of its value,
/// of which the first `capacity - 1` bytes are copied to `out` and terminated.
/// A result >= capacity therefore means the value was cut.
long env_get(const char* name, char* out, size_t capacity);

/// Reads a variable whole into `out`; empty when it is absent or too long
/// for `capacity`, since a cut value could only mislead.
inline const char* env_text(const char* name, char* out, size_t capacity) {
    long length = env_get(name, out, capacity);
    if (length < 0 || static_cast<size_t>(length) >= capacity)
        out[0] = '\0';
    return out;
}
