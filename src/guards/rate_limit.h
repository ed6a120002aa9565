#pragma once

#include <cstddef>
#include <cstdint>

#include "common/clock.h"
#include "common/files.h"
#include "guards/verdict.h"

// The rate file counts each client's submissions per minute for every
// gateway process that shares the temporary directory. It has one fixed
// size and never grows; it holds no address, only keyed hashes of them.
// Every number is little-endian.
//
//   offset  size  field
//   0       8     magic "TOVRATE1"
//   8       4     version, 1
//   12      4     number of slots, 1024
//   16      16    salt: random bytes, the SipHash key of this file
//   32      16 x 1024 slots:
//                 +0 8  SipHash-2-4 of the client key, keyed by the salt
//                 +8 4  the minute the count belongs to
//                 +12 4 submissions counted in that minute
//
// A client's slots are the kRateProbeSlots slots from (hash mod slots) on,
// wrapping at the end. A slot whose minute is not the current one is free.
// Bytes past the last slot are ignored.

constexpr char kRateMagic[8] = {'T', 'O', 'V', 'R', 'A', 'T', 'E', '1'};
constexpr uint32_t kRateVersion = 1;
constexpr size_t kRateSaltSize = 16;
constexpr size_t kRateHeaderSize = 32;
constexpr uint32_t kRateSlotCount = 1024;
constexpr size_t kRateSlotSize = 16;
constexpr uint32_t kRateProbeSlots = 8;
constexpr size_t kRateFileSize = kRateHeaderSize + kRateSlotCount * kRateSlotSize;
/// How long a submission waits for another process's turn at the file.
constexpr int kRateLockWaitMs = 50;

enum class RateVerdict { Allowed, Refused, Unavailable };

/// Counts one submission of `client` (a key from client_key) in `minute`
/// (any count of minutes that moves on with the clock) in the rate file
/// `file`, open for reading and writing, under an exclusive lock held for
/// at most about kRateLockWaitMs. A file that is empty, short or not in the
/// format above is first written afresh with a new random salt.
/// Returns Refused when this submission takes the client's count in this
/// minute past `limit` (so with 5, the sixth is refused; with 0, all are),
/// else Allowed. Returns Unavailable, with the reason in `why`, when the
/// file cannot be locked, read or written or no salt can be had: nothing is
/// counted then.
/// When all the client's slots hold other clients' counts of this minute,
/// the smallest is taken over and its client starts again from nothing: a
/// flood of distinct clients can thus reset some counts, the price of a
/// file that never grows.
RateVerdict rate_count(FileHandle file, const char* client, uint32_t minute, unsigned long limit, FailReason* why);

/// The salt of the rate file `file`, open for reading and writing, under
/// its lock: a file that is empty or not in the format above is first
/// written afresh, as rate_count does. False, with the reason, when the file
/// cannot be locked, read or written.
bool rate_salt(FileHandle file, uint8_t salt[kRateSaltSize], FailReason* why);

/// SipHash-2-4 of `size` bytes with the 16-byte `key`.
uint64_t siphash24(const uint8_t key[16], const void* data, size_t size);

/// "Submissions per minute" and whom it counts.
struct RateRule {
    /// The most submissions of one client in a clock minute; 0: no limit.
    unsigned long per_minute;
    /// "Trusted proxies"; null when none is trusted.
    const char* trusted_proxies;
};

/// Counts this submission of the client (REMOTE_ADDR, or behind a trusted
/// proxy the hop that client_key picks from X-Forwarded-For) in the rate
/// file "tovanel.rate" of `temp_dir`. Refuses (RateLimited) a submission
/// past the limit. A rate file that cannot be used lets the submission
/// pass with the reason (PassLogged): this one guard prefers availability,
/// since a planted or broken file must not stop every form. So does a
/// `temp_dir` that is not private (`shared` says why, as dir_access
/// does): there another user could plant or edit the file.
Verdict rate_guard(const RateRule& rule, const char* temp_dir, const FailReason* shared, const RequestTime& now,
                   FailReason* why);

/// A client may fetch this many challenges per submission it may make: a
/// page that is loaded and left, or a widget that retries, costs one more.
constexpr unsigned long kChallengesPerSubmission = 4;

/// Counts a challenge of the client as rate_guard counts a submission, in a
/// count of its own, refused past kChallengesPerSubmission times the limit.
Verdict challenge_rate_guard(const RateRule& rule, const char* temp_dir, const FailReason* shared,
                             const RequestTime& now, FailReason* why);
