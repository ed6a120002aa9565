#pragma once

#include <cstddef>
#include <cstdint>

#include "common/fail_reason.h"
#include "common/files.h"

// The used-solution file remembers each accepted proof of work until its
// challenge expires, so that none is used twice. It has one fixed size and
// never grows. Every number is little-endian.
//
//   offset  size  field
//   0       8     magic "TOVUSED1"
//   8       4     version, 1
//   12      4     number of slots, 8192
//   16      16    zero
//   32      24 x 8192 slots:
//                 +0  16 the first 16 bytes of the challenge's signature
//                 +16 8  when that challenge expires (Unix seconds); 0: free
//
// A solution's slots are the kPowUsedWindow slots from (its first 8 bytes
// mod (slots - window + 1)) on. A slot whose challenge has expired is free.

constexpr char kPowUsedFileName[] = "tovanel.used";
constexpr char kPowUsedMagic[8] = {'T', 'O', 'V', 'U', 'S', 'E', 'D', '1'};
constexpr uint32_t kPowUsedVersion = 1;
constexpr uint32_t kPowUsedSlots = 8192;
constexpr uint32_t kPowUsedWindow = 32;
constexpr size_t kPowUsedHeaderSize = 32;
constexpr size_t kPowUsedSlotSize = 24;
constexpr size_t kPowUsedIdSize = 16;
constexpr size_t kPowUsedFileSize = kPowUsedHeaderSize + kPowUsedSlots * kPowUsedSlotSize;
/// How long a submission waits for another process's turn at the file.
constexpr int kPowUsedLockWaitMs = 50;

enum class UsedVerdict {
    Fresh,        ///< Not seen before; now remembered.
    Reused,       ///< Remembered already.
    Full,         ///< Every slot it may take holds a solution not yet expired.
    Unavailable,  ///< The file cannot be locked, read or written.
};

/// Remembers the solution `id` of a challenge that expires at `expires_at`
/// in `file`, open for reading and writing, under an exclusive lock; `now`
/// frees the slots of challenges that have expired. A file that is empty,
/// short or not in the format above is first written afresh.
UsedVerdict pow_used_remember(FileHandle file, const unsigned char id[kPowUsedIdSize], int64_t expires_at, int64_t now,
                              FailReason* why);

/// The same for the file "tovanel.used" of `dir`, opened as a private file.
UsedVerdict pow_used_remember_in(const char* dir, const unsigned char id[kPowUsedIdSize], int64_t expires_at,
                                 int64_t now, FailReason* why);
