#pragma once

#include <cstddef>

/// Fills `out` with `count` bytes from the system's cryptographic random
/// source. Returns false, with `out` not to be used, when the source fails.
bool random_bytes(void* out, size_t count);
