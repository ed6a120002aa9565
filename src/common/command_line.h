#pragma once

#include <cstddef>

/// Joins `argv` (null-terminated) into one Windows command line that the
/// Microsoft C runtime splits back into exactly these arguments, byte for
/// byte. An argument that is empty or holds a space, tab, line feed,
/// vertical tab or double quote is quoted, with the backslashes before a
/// quote and before the closing quote doubled. The runtime reads argv[0]
/// without backslash escapes, so argv[0] is quoted as it stands.
/// Returns false, with `out` empty, when argv[0] holds a double quote (no
/// command line can carry it) or the line with its terminator does not fit
/// in `capacity` bytes.
bool command_line_build(const char* const* argv, char* out, size_t capacity);
