#pragma once

#include <cstddef>

#include "common/files.h"

/// The most body a request may bring: the form buffer less its terminator.
constexpr size_t kMaxBodyLength = 4095;

/// Reads CONTENT_LENGTH as the C library's atoi-like reading does (leading
/// white space, an optional sign, digits up to the first non-digit) and caps
/// it: a negative value, or one above kMaxBodyLength, gives kMaxBodyLength.
/// No digits give 0.
size_t parse_content_length(const char* text);

/// Reads at most `length` raw bytes of the body as text into `buffer` and
/// terminates it; never takes a byte past `length`. Returns the text's length.
size_t read_body(FileHandle input, size_t length, char* buffer);
