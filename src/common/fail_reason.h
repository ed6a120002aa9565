#pragma once

#include <cstddef>

/// Room for the longest reason the gateway gives: a recipient list of 4 KiB
/// after alias expansion, named in a not-mailed line, with its words.
constexpr size_t kFailReasonCapacity = 4608;

/// Why something failed or was refused, for the web server's log: the
/// operation, the object and the system's own words, such as
/// "cannot create /tmp/x: No such file or directory". Visitor text in it
/// has been through log_quote.
struct FailReason {
    char text[kFailReasonCapacity];
};

/// Fills `why` (when given) with "WHAT PATH: system text" for the system
/// error `code`, as saved right after the call that failed.
void fail_reason_set(FailReason* why, const char* what, const char* path, int code);

/// Fills `why` (when given) with "WHAT PATH: DETAIL", for failures that are
/// ours rather than the system's.
void fail_reason_detail(FailReason* why, const char* what, const char* path, const char* detail);

/// Fills `why` (when given) as snprintf would, cut to fit.
void fail_reason_format(FailReason* why, const char* format, ...) __attribute__((format(printf, 2, 3)));
