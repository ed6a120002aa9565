#pragma once

#include <cstddef>

#include "common/text_stream.h"

/// Writes `text` as a JSON string in quotes: `"` and `\` escaped with "\",
/// every byte below 0x20 as \u00xx (lower-case hex), valid UTF-8 as it is, and each byte that
/// is not part of a valid UTF-8 sequence (overlong forms, surrogates and code
/// points past U+10FFFF included) as \ufffd, so that the output is always
/// valid JSON whatever the visitor sent.
void write_json_string(TextOut* out, const char* text);

// Each body below is one line ending in a newline.

/// Writes {"ok":true}.
void write_json_ok(TextOut* out);

/// Writes {"ok":true,"dropped":["FIELD",...]} with the `count` names of the
/// fields that were dropped.
void write_json_ok_dropped(TextOut* out, const char* const* fields, size_t count);

/// Writes {"ok":false,"error":"CODE"}; `code` is one of the answer table's,
/// plain ASCII that needs no escape.
void write_json_error(TextOut* out, const char* code);

/// Writes {"ok":false,"error":"CODE","retry":true}: trying again with a new
/// proof of work may pass.
void write_json_error_retry(TextOut* out, const char* code);

/// Writes {"ok":false,"error":"missing_fields","fields":["NAME",...]} with
/// the `count` names of the required fields that were missing.
void write_json_missing_fields(TextOut* out, const char* const* names, size_t count);
