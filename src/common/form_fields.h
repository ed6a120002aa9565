#pragma once

#include <cstddef>

/// Capacities count the terminating byte.
constexpr size_t kMailtoCapacity = 256;
constexpr size_t kSubjectCapacity = 256;
constexpr size_t kSenderCapacity = 128;
constexpr size_t kNameCapacity = 256;
constexpr size_t kPageCapacity = 256;
constexpr size_t kTempDirCapacity = 256;
constexpr size_t kRedirectCapacity = 256;
constexpr size_t kRequiredCapacity = 256;
/// At most this many names are checked in "Tovanel-Required".
constexpr size_t kMostRequiredFields = 32;

/// How much of a POST body or a query string is decoded unless "Max form
/// bytes" says otherwise, and the most it may say.
constexpr size_t kDefaultFormBytes = 4095;
constexpr size_t kMostFormBytes = 1048576;

/// Holds the most of the POST body or the query string that may be decoded
/// and a terminator. Static storage: pages of it that a small form does not
/// touch cost nothing.
constexpr size_t kFormBufferSize = kMostFormBytes + 1;

/// The values the form steers the gateway with; one instance per request.
struct FormFields {
    char mailto[kMailtoCapacity];
    char subject[kSubjectCapacity];
    char sender[kSenderCapacity];
    char name[kNameCapacity];
    char page[kPageCapacity];
    char temp_dir[kTempDirCapacity];
    char redirect[kRedirectCapacity];
    char required[kRequiredCapacity];
    /// `temp_dir` is the form's Tovanel-TempDir, the visitor's text.
    bool temp_dir_from_form;
    /// The honeypot field arrived holding more than blanks.
    bool honeypot_filled;
    /// The last control field whose value was too long to take whole, and
    /// so was ignored (null when none was), and the most it takes.
    const char* overlong_field;
    size_t overlong_limit;
};
