#pragma once

#include <cstddef>

/// Writes one line to standard error, the web server's error log:
/// "tovanel: OBJECT: TEXT". OBJECT is the message file's path, or "-" when a
/// submission made none; TEXT holds visitor text only through log_quote.
void log_line(const char* object, const char* text);

/// The same line with TEXT made of `what` and then `detail`, such as
/// "not mailed: " and the reason.
void log_line(const char* object, const char* what, const char* detail);

/// Room for what log_quote writes: the quotes, 80 bytes, "..." and the
/// terminator.
constexpr size_t kQuotedCapacity = 88;

/// Puts visitor text in double quotes for a log line, or for anything shown
/// to people, so that no text can fake a line or a quote of its own: at most
/// 80 bytes of it, cut on a UTF-8 character boundary, with "..." after the
/// closing quote when cut; each C0 control, DEL, `"`, `\`, byte that is not
/// part of valid UTF-8, and character that utf8_is_hidden_mark names shown
/// as one "?". `capacity` should be kQuotedCapacity; less cuts the result.
void log_quote(char* out, size_t capacity, const char* text);

/// The same for the `length` bytes at `text`, which need no terminator.
void log_quote_bytes(char* out, size_t capacity, const char* text, size_t length);
