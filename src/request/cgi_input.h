#pragma once

#include <cstddef>
#include <cstdint>

#include "common/files.h"
#include "common/form_fields.h"

/// The most body a request may bring: the form buffer less its terminator.
constexpr size_t kMaxBodyLength = kFormBufferSize - 1;

/// Reads CONTENT_LENGTH as the C library's atoi-like reading does (leading
/// white space, an optional sign, digits up to the first non-digit) and caps
/// it: a negative value, or one above `limit` (at most kMaxBodyLength), gives
/// `limit`. No digits give 0.
size_t parse_content_length(const char* text, size_t limit = kDefaultFormBytes);

/// The body length that CONTENT_LENGTH announces, read as above but without
/// the cap (saturating instead of overflowing); a negative value or no digits
/// announce none.
uint64_t announced_body_length(const char* text);

/// Reads at most `length` raw bytes of the body as text into `buffer` and
/// terminates it; never takes a byte past `length`. Returns the text's length
/// and, through `taken` when given, the raw bytes taken from `input`.
size_t read_body(FileHandle input, size_t length, char* buffer, uint64_t* taken = nullptr);

/// Reads and drops up to `count` bytes of `input`, fewer when it ends first,
/// and returns how many it dropped. Some web servers (fcgiwrap) answer with
/// an error when a program ends before it has taken the whole body they
/// were given.
uint64_t discard_input(FileHandle input, uint64_t count);
