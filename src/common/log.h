#pragma once

#include <cstddef>

/// Writes one line to standard error, the web server's error log:
/// "tovanel: OBJECT: TEXT". OBJECT is the message file's path, or "-" when a
/// submission made none; TEXT holds visitor text only through log_quote.
void log_line(const char* object, const char* text);

/// The same line with TEXT made of `what` and then `detail`, such as
/// "not mailed: " and the reason.
void log_line(const char* object, const char* what, const char* detail);

/// Puts visitor text in double quotes for a log line: at most 80 bytes of
/// it, control bytes shown as "?".
void log_quote(char* out, size_t capacity, const char* text);
