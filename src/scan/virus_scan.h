#pragma once

#include <cstddef>

#include "common/fail_reason.h"

/// The most bytes of a signature's name that a scanner's reply may carry.
constexpr size_t kMostSignatureName = 100;

/// How uploads are scanned.
struct ScanRule {
    /// "Virus scanner": clamd's Unix socket or "127.0.0.1:PORT"; null for no
    /// scan, "" when the setting is unusable, so that no scanner is reached.
    const char* scanner;
    /// "Virus scan seconds": the longest one file's scan may take.
    unsigned long seconds;
    /// "Virus scan unavailable" is keep: a file that could not be scanned
    /// is kept all the same.
    bool keep_unscanned;
};

/// Whether `value` names a scanner: an absolute path, or 127.0.0.1 and a
/// port (1-65535) after a colon.
bool scanner_address_valid(const char* value, FailReason* why);

enum class ScanReply {
    Clean,     ///< "stream: OK"
    Found,     ///< "stream: NAME FOUND"
    TooLarge,  ///< "INSTREAM size limit exceeded...": too large to scan.
    Error,     ///< Anything else.
};

/// Reads clamd's reply of `length` bytes (without its terminator): exactly
/// "stream: OK", or "stream: NAME FOUND" with NAME of 1 to 100 printable
/// ASCII bytes, copied to `name` (kMostSignatureName + 1 bytes).
ScanReply scan_reply_read(const char* reply, size_t length, char* name);

enum class ScanVerdict { Clean, Found, Unavailable };

/// Sends the file at `path` to the scanner that `rule` names with clamd's
/// INSTREAM, in chunks of at most 64 KiB, and reads its reply, all within
/// `rule.seconds`. Found puts the signature's name in `name`
/// (kMostSignatureName + 1 bytes); Unavailable says why in `why`: the
/// scanner refused, unreachable, too slow, answering an error or what is no
/// reply, or the file too large to scan.
ScanVerdict virus_scan_file(const ScanRule& rule, const char* path, char* name, FailReason* why);
