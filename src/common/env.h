#pragma once

#include <cstddef>

/// Looks up an environment variable, ignoring the case of its name; where
/// several names differ only in case, the exact spelling wins.
/// Returns -1 when the variable is absent, else the full length of its value,
/// of which the first `capacity - 1` bytes are copied to `out` and terminated.
/// A result >= capacity therefore means the value was cut.
long env_get(const char* name, char* out, size_t capacity);
