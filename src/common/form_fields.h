#pragma once

#include <cstddef>

/// Capacities count the terminating byte.
constexpr size_t kMailtoCapacity = 256;
constexpr size_t kSubjectCapacity = 256;
constexpr size_t kSenderCapacity = 128;
constexpr size_t kNameCapacity = 256;
constexpr size_t kPageCapacity = 256;
constexpr size_t kTempDirCapacity = 256;

/// Holds up to 4095 bytes of the POST body or the query string and a terminator.
constexpr size_t kFormBufferSize = 4096;

/// The values the form steers the gateway with; one instance per request.
struct FormFields {
    char mailto[kMailtoCapacity];
    char subject[kSubjectCapacity];
    char sender[kSenderCapacity];
    char name[kNameCapacity];
    char page[kPageCapacity];
    char tempDir[kTempDirCapacity];
    /// The honeypot field arrived holding more than blanks.
    bool honeypotFilled;
};
