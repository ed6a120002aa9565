#pragma once

#include <cstddef>

#include "common/text_stream.h"

/// Writes `text` as a JSON string in quotes: `"` and `\` escaped with "\",
/// every byte below 0x20 as \u00xx (lower-case hex), valid UTF-8 as it is, and each byte that
/// is not part of a valid UTF-8 sequence (overlong forms, surrogates and code
/// points past U+10FFFF included) as \ufffd, so that the output is always
/// valid JSON whatever the visitor sent.
void write_json_string(TextOut* out, const char* text);

/// The failures that a JSON answer can name, each with its HTTP status.
enum class JsonError {
    NotRecorded,       ///< "not_recorded", 500: the message file could not be written.
    NotMailed,         ///< "not_mailed", 502: the mailer failed.
    Refused,           ///< "refused", 403: recipient, count, origin or unusable settings.
    MethodNotAllowed,  ///< "method_not_allowed", 405.
    RateLimited,       ///< "rate_limited", 429.
    NoSpace,           ///< "no_space", 503.
    MissingFields,     ///< "missing_fields", 422: see write_json_missing_fields.
};

/// The error's code as the body names it, such as "not_mailed".
const char* json_error_code(JsonError error);

/// The error's status for the CGI "Status:" line, such as "502 Bad Gateway".
const char* json_error_status(JsonError error);

// Each body below is one line ending in a newline.

/// Writes {"ok":true}.
void write_json_ok(TextOut* out);

/// Writes {"ok":true,"dropped":["FIELD",...]} with the `count` names of the
/// fields that were dropped.
void write_json_ok_dropped(TextOut* out, const char* const* fields, size_t count);

/// Writes {"ok":false,"error":"CODE"}; for MissingFields, the body of
/// write_json_missing_fields with no names.
void write_json_error(TextOut* out, JsonError error);

/// Writes {"ok":false,"error":"missing_fields","fields":["NAME",...]} with
/// the `count` names of the required fields that were missing.
void write_json_missing_fields(TextOut* out, const char* const* names, size_t count);
