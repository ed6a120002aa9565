#pragma once

#include <cstddef>

/// The length of the valid UTF-8 sequence at `p` (RFC 3629: shortest form,
/// no surrogates, at most U+10FFFF) within its `available` bytes, or 0 when
/// none starts there. In a terminated string any `available` is safe: the
/// terminator fails the check on the bytes after a lead byte.
size_t utf8_sequence_length(const unsigned char* p, size_t available);

/// Whether the valid sequence of `length` bytes at `p` is a character that
/// can mislead whoever reads the text it stands in: a C0 or C1 control, DEL,
/// or a mark that reorders or breaks the text around it (U+061C, U+200E,
/// U+200F, U+2028, U+2029, U+202A-U+202E, U+2066-U+2069, U+FEFF).
bool utf8_is_hidden_mark(const unsigned char* p, size_t length);

/// Where to cut the `length` bytes of `text` so that at most `limit` remain:
/// `limit` itself, moved back to the start of the character it would split
/// when the bytes before that character are valid UTF-8 (text that is not
/// UTF-8 is cut where it is). `length` when it fits.
size_t utf8_cut(const char* text, size_t length, size_t limit);
