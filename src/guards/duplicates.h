#pragma once

#include <cstddef>
#include <cstdint>

#include "common/clock.h"
#include "common/crypto.h"
#include "common/files.h"
#include "guards/verdict.h"

// The duplicate file remembers, for every gateway process that shares the
// temporary directory, which content each client sent lately and how its
// mail ended. It has one fixed size and never grows; it holds neither an
// address nor content, only keyed hashes of them. Numbers are little-endian.
//
//   offset  size  field
//   0       8     magic "TOVDUPL1"
//   8       4     version, 1
//   12      4     number of slots, 1024
//   16      16    salt: random bytes, the key of this file's hashes
//   32      64 x 1024 slots:
//                 +0 16  SHA-256 of the salt, the content's SHA-256 and
//                        the client key, cut to 16 bytes
//                 +16 8  when it came, in seconds since 1970 (UTC)
//                 +24 1  0 free, 1 pending (its mailer may still run),
//                        2 mailed, 3 failed (not mailed)
//                 +25 39 the message file's name, padded with bytes 0
//
// An entry's slots are the kDuplicateProbeSlots slots from (the first four
// bytes of its hash mod (slots - probes + 1)) on. Bytes past the last slot
// are ignored.

constexpr char kDuplicateFileName[] = "tovanel.duplicates";
constexpr char kDuplicateMagic[8] = {'T', 'O', 'V', 'D', 'U', 'P', 'L', '1'};
constexpr uint32_t kDuplicateVersion = 1;
constexpr size_t kDuplicateSaltSize = 16;
constexpr size_t kDuplicateHeaderSize = 32;
constexpr uint32_t kDuplicateSlotCount = 1024;
constexpr size_t kDuplicateSlotSize = 64;
constexpr size_t kDuplicateKeySize = 16;
constexpr size_t kDuplicateNameCapacity = 39;
constexpr uint32_t kDuplicateProbeSlots = 8;
constexpr size_t kDuplicateFileSize = kDuplicateHeaderSize + kDuplicateSlotCount * kDuplicateSlotSize;
/// How long a submission waits for another process's turn at the file.
constexpr int kDuplicateLockWaitMs = 50;

enum class DuplicateMark : uint8_t { Free = 0, Pending = 1, Mailed = 2, Failed = 3 };

/// The entry of a first copy, so that how its mail ended can be marked.
struct DuplicateClaim {
    bool taken;
    /// The duplicate file, open from the claim to the mark (duplicate_guard).
    FileHandle file;
    uint32_t slot;
    unsigned char key[kDuplicateKeySize];
    char name[kDuplicateNameCapacity + 1];
};

enum class DuplicateVerdict { First, Duplicate, Unavailable };

/// Looks for `content` (the submission's content hash) of `client` (a key
/// from client_key) in the duplicate file `file`, open for reading and
/// writing, under an exclusive lock held for at most about
/// kDuplicateLockWaitMs. A file that is empty, short or not in the format
/// above is first written afresh with a new random salt.
/// Returns Duplicate, with the first copy's message file name in `first`,
/// when an entry of the same content and client came at most `window`
/// seconds before `now` and is pending or mailed. Else the entry is written
/// as pending under the base name of `message_name`, in its own slot, a
/// free one (free, failed or out of the window), or else the oldest, and
/// First is returned with `claim` set. Unavailable, with `why`, when the
/// file cannot be locked, read or written or no salt can be had.
DuplicateVerdict duplicate_claim(FileHandle file, const unsigned char content[kSha256Bytes], const char* client,
                                 uint64_t now, unsigned long window, const char* message_name, DuplicateClaim* claim,
                                 char first[kDuplicateNameCapacity + 1], FailReason* why);

/// Marks the claimed entry mailed or failed, when it is still the claim's.
bool duplicate_mark(FileHandle file, const DuplicateClaim& claim, bool mailed, FailReason* why);

/// "Duplicate window" and whom it compares.
struct DuplicateRule {
    /// Seconds; 0 looks for no duplicate.
    unsigned long window;
    /// "Trusted proxies"; null when none is trusted.
    const char* trusted_proxies;
};

/// Holds (Duplicate: recorded, not mailed, answered as mailed) a
/// submission whose content this client (as the rate limit counts it)
/// sent within the window, its mail pending or sent; `first` is that
/// one's file name. Else passes, with `claim` taken and the file left
/// open in it for duplicate_settle. A duplicate file in
/// `temp_dir` that cannot be used, and a `temp_dir` that is not private
/// (`shared` says why), let it pass with the reason (PassLogged): the
/// check is not applied.
Verdict duplicate_guard(const DuplicateRule& rule, const char* temp_dir, const FailReason* shared,
                        const unsigned char content[kSha256Bytes], const RequestTime& now, const char* message_name,
                        DuplicateClaim* claim, char first[kDuplicateNameCapacity + 1], FailReason* why);

/// Marks how the claimed first copy ended, and closes the file that
/// duplicate_guard left open: a copy that was not mailed leaves a later one
/// free to try again.
bool duplicate_settle(const DuplicateClaim& claim, bool mailed, FailReason* why);
