/*
 * Limits how often one client may submit a form or fetch a challenge in a clock minute, with the
 * counts kept in a file that processes share. Both guards go through count_guard, which opens the
 * file, derives the client key and hands it to rate_count. Under the file lock, the image is read,
 * rebuilt when its header does not fit, and searched for the client's slot by a hash keyed with
 * the file's own salt; then the raised count is written back. Trouble with the file ends in a
 * logged pass, and only a count past the limit refuses.
 */
#include "guards/rate_limit.h"

#include <cstdio>
#include <cstring>

#include "common/byte_order.h"
#include "common/env.h"
#include "common/file_lock.h"
#include "common/form_fields.h"
#include "common/random.h"
#include "common/strings.h"
#include "guards/client_address.h"

namespace {

const size_t kMagicOffset = 0;
const size_t kVersionOffset = 8;
const size_t kSlotCountOffset = 12;
const size_t kSaltOffset = 16;
const size_t kSlotHashOffset = 0;
const size_t kSlotMinuteOffset = 8;
const size_t kSlotCountFieldOffset = 12;
// One past the last valid index, so it can never be mistaken for a real slot.
const uint32_t kNoSlot = kRateSlotCount;

// `bits` must be 1 to 63: with 0 the right shift would be by 64, which is undefined for a 64-bit
// value.
uint64_t rotate_left(uint64_t x, int bits) {
    return x << bits | x >> (64 - bits);
}

// The running state of one SipHash computation. Blocks must be absorbed in message order, since
// each one is mixed into what the earlier ones left.
struct SipState {
    uint64_t v0, v1, v2, v3;

    void rounds(int n) {
        for (int i = 0; i < n; ++i) {
            v0 += v1;
            v1 = rotate_left(v1, 13);
            v1 ^= v0;
            v0 = rotate_left(v0, 32);
            v2 += v3;
            v3 = rotate_left(v3, 16);
            v3 ^= v2;
            v0 += v3;
            v3 = rotate_left(v3, 21);
            v3 ^= v0;
            v2 += v1;
            v1 = rotate_left(v1, 17);
            v1 ^= v2;
            v2 = rotate_left(v2, 32);
        }
    }

    void absorb(uint64_t block) {
        v3 ^= block;
        rounds(2);
        v0 ^= block;
    }
};

void set_reason(FailReason* why, const char* text) {
    fail_reason_format(why, "%s", text);
}

// Needs at least kRateHeaderSize readable bytes; callers compare the length read first. The salt
// is not judged here, as any 16 bytes would do.
bool header_valid(const uint8_t* image) {
    return std::memcmp(image + kMagicOffset, kRateMagic, sizeof kRateMagic) == 0 &&
           load_le32(image + kVersionOffset) == kRateVersion && load_le32(image + kSlotCountOffset) == kRateSlotCount;
}

// `index` must be below kRateSlotCount; nothing checks it here. Slot 0 starts at byte 32, slot 3
// at 32 + 3 * 16 = 80.
uint8_t* slot_at(uint8_t* image, uint32_t index) {
    return image + kRateHeaderSize + static_cast<size_t>(index) * kRateSlotSize;
}

// The client's own slot of this minute; else the first free one; else the
// one with the smallest count, which its client loses.
uint32_t choose_slot(uint8_t* image, uint64_t hash, uint32_t minute) {
    uint32_t first = static_cast<uint32_t>(hash % kRateSlotCount);
    uint32_t free_slot = kNoSlot;
    uint32_t smallest = kNoSlot;
    uint32_t smallest_count = 0;
    for (uint32_t probe = 0; probe < kRateProbeSlots; ++probe) {
        // Wraps at the end of the table: from first = 1020 the eight probes are 1020 to 1023, then
        // 0 to 3.
        uint32_t index = (first + probe) % kRateSlotCount;
        const uint8_t* slot = slot_at(image, index);
        // A count from another minute is worthless, so slots expire without any cleanup. The
        // search still goes on past a free slot, because the client's own may lie further along,
        // and stopping early would start a second count for it.
        if (load_le32(slot + kSlotMinuteOffset) != minute) {
            if (free_slot == kNoSlot)
                free_slot = index;
            continue;
        }
        if (load_le64(slot + kSlotHashOffset) == hash)
            return index;
        uint32_t count = load_le32(slot + kSlotCountFieldOffset);
        if (smallest == kNoSlot || count < smallest_count) {
            smallest = index;
            smallest_count = count;
        }
    }
    // Without a free slot, all the probed ones belong to this minute and to other hashes, so
    // `smallest` has been set and the index is valid either way.
    uint32_t index = free_slot != kNoSlot ? free_slot : smallest;
    uint8_t* slot = slot_at(image, index);
    store_le64(slot + kSlotHashOffset, hash);
    store_le32(slot + kSlotMinuteOffset, minute);
    // Starts at zero because count_locked adds the current submission itself.
    store_le32(slot + kSlotCountFieldOffset, 0);
    return index;
}

// Whatever was there is of no use without a whole header: start afresh
// rather than refuse, and with a salt of its own, so that hashes that
// leaked from an earlier file tell nothing.
bool fresh_image(uint8_t* image, FailReason* why) {
    // Old slots have to go along with the old salt: their hashes were made with it and would no
    // longer match their clients.
    std::memset(image, 0, kRateFileSize);
    std::memcpy(image + kMagicOffset, kRateMagic, sizeof kRateMagic);
    store_le32(image + kVersionOffset, kRateVersion);
    store_le32(image + kSlotCountOffset, kRateSlotCount);
    if (random_bytes(image + kSaltOffset, kRateSaltSize))
        return true;
    set_reason(why, "no random salt for a new rate file");
    return false;
}

// The caller must hold the exclusive lock: this reads, changes and writes back, and two processes
// doing so at once could lose a count.
RateVerdict count_locked(FileHandle file, const char* client, uint32_t minute, unsigned long limit, FailReason* why) {
    uint8_t image[kRateFileSize];
    long got = file_read_at(file, 0, reinterpret_cast<char*>(image), sizeof image);
    if (got < 0) {
        set_reason(why, "cannot read the rate file");
        return RateVerdict::Unavailable;
    }
    // An empty new file reads as 0 bytes and so counts as fresh. A longer file still fills the
    // image exactly, which is why extra bytes at its end do no harm.
    bool fresh = static_cast<size_t>(got) != sizeof image || !header_valid(image);
    if (fresh && !fresh_image(image, why))
        return RateVerdict::Unavailable;

    // Has to follow fresh_image, which may just have replaced the salt.
    uint64_t hash = siphash24(image + kSaltOffset, client, std::strlen(client));
    uint32_t index = choose_slot(image, hash, minute);
    uint8_t* slot = slot_at(image, index);
    uint32_t count = load_le32(slot + kSlotCountFieldOffset);
    // Stops at the largest value, since wrapping to 0 would give the client a new allowance within
    // the same minute.
    if (count < UINT32_MAX)
        ++count;
    store_le32(slot + kSlotCountFieldOffset, count);

    // Only the changed slot is written back: a process that dies in the
    // middle spoils at most that slot, and the write costs no more than it.
    bool written = fresh ? file_write_at(file, 0, reinterpret_cast<const char*>(image), sizeof image)
                         : file_write_at(file, static_cast<uint64_t>(slot - image), reinterpret_cast<const char*>(slot),
                                         kRateSlotSize);
    if (!written) {
        set_reason(why, "cannot write the rate file");
        return RateVerdict::Unavailable;
    }
    // The count already includes this submission and was stored before the judgement, so refused
    // submissions keep raising it too.
    return count > limit ? RateVerdict::Refused : RateVerdict::Allowed;
}

}  // namespace

uint64_t siphash24(const uint8_t key[16], const void* data, size_t size) {
    uint64_t k0 = load_le64(key);
    uint64_t k1 = load_le64(key + 8);
    SipState state = {k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
                      k1 ^ 0x7465646279746573ull};
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    // The bytes that fill whole 8-byte blocks: for a size of 13 that is 8, which leaves 5 for the
    // last block.
    size_t whole = size - size % 8;
    for (size_t i = 0; i < whole; i += 8)
        state.absorb(load_le64(bytes + i));
    // The last block carries the low byte of the size on top and the 0 to 7 leftover bytes below.
    // For size 13, 0x0d sits in bits 56-63 and bytes 8 to 12 fill bits 0-39. It is absorbed even
    // when nothing is left over, so the length always enters the hash.
    uint64_t last = static_cast<uint64_t>(size & 0xff) << 56;
    for (size_t i = whole; i < size; ++i)
        last |= static_cast<uint64_t>(bytes[i]) << (8 * (i - whole));
    state.absorb(last);
    state.v2 ^= 0xff;
    state.rounds(4);
    return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

RateVerdict rate_count(FileHandle file, const char* client, uint32_t minute, unsigned long limit, FailReason* why) {
    if (!file_lock_exclusive(file, kRateLockWaitMs)) {
        fail_reason_format(why, "rate file not locked within %d ms", kRateLockWaitMs);
        return RateVerdict::Unavailable;
    }
    // The work sits in a function of its own so that each of its early returns still comes back
    // here to the unlock.
    RateVerdict verdict = count_locked(file, client, minute, limit, why);
    file_unlock(file);
    return verdict;
}

bool rate_salt(FileHandle file, uint8_t salt[kRateSaltSize], FailReason* why) {
    if (!file_lock_exclusive(file, kRateLockWaitMs)) {
        fail_reason_format(why, "rate file not locked within %d ms", kRateLockWaitMs);
        return false;
    }
    uint8_t image[kRateFileSize];
    long got = file_read_at(file, 0, reinterpret_cast<char*>(image), sizeof image);
    bool done = got >= 0;
    if (!done)
        set_reason(why, "cannot read the rate file");
    if (done && (static_cast<size_t>(got) != sizeof image || !header_valid(image))) {
        done = fresh_image(image, why);
        // A new salt is handed out only once it is stored; otherwise the next reader of the file
        // would make a different one.
        if (done && !file_write_at(file, 0, reinterpret_cast<const char*>(image), sizeof image)) {
            set_reason(why, "cannot write the rate file");
            done = false;
        }
    }
    if (done)
        std::memcpy(salt, image + kSaltOffset, kRateSaltSize);
    file_unlock(file);
    return done;
}

namespace {

// Counts under `tag` and the client's key: the challenges' counts never meet
// the submissions'.
Verdict count_guard(const RateRule& rule, unsigned long limit, const char* tag, const char* temp_dir,
                    const FailReason* shared, const RequestTime& now, FailReason* why) {
    // Zero means no limit here, but rate_count would refuse everything with it, so it must be
    // caught before the call. The challenge limit is a multiple of this value and is covered as
    // well.
    if (rule.per_minute == 0)
        return verdict_pass();
    if (shared) {
        fail_reason_format(why, "rate limit not applied: %s", shared->text);
        return {VerdictKind::PassLogged, Outcome::Mailed};
    }
    char rate_name[kTempDirCapacity + 32];
    size_t temp_length = std::strlen(temp_dir);
    TextBuilder(rate_name, sizeof rate_name)
        .add(temp_dir, temp_length < 255 ? temp_length : 255)
        .add(kPathSeparator)
        .add("tovanel.rate");
    FailReason open_failure;
    FileHandle rate_file = file_open_private(rate_name, false, &open_failure);
    if (rate_file == kNoFile) {
        fail_reason_format(why, "rate limit not applied: %s", open_failure.text);
        return {VerdictKind::PassLogged, Outcome::Mailed};
    }
    char remote[128], forwarded[1024], client[128], tagged[160];
    client_key(env_text("REMOTE_ADDR", remote, sizeof remote),
               env_text("HTTP_X_FORWARDED_FOR", forwarded, sizeof forwarded), rule.trusted_proxies, client,
               sizeof client);
    // The tag becomes part of the hashed text, which gives the two kinds of count different slots
    // in one file. "challenge " takes 10 bytes and the client at most 127, so both fit in 160 with
    // the terminator.
    TextBuilder(tagged, sizeof tagged).add(tag).add(client);
    FailReason count_failure;
    RateVerdict verdict = rate_count(rate_file, tagged, clock_minute_number(now), limit, &count_failure);
    file_close(rate_file);
    switch (verdict) {
    case RateVerdict::Allowed:
        return verdict_pass();
    case RateVerdict::Refused:
        fail_reason_format(why, "rate limit for this client%s", tag[0] ? "'s challenges" : "");
        return verdict_refuse(Outcome::RateLimited);
    // Leaves the switch for the logged pass below, which names the file and the cause.
    case RateVerdict::Unavailable:
        break;
    }
    fail_reason_format(why, "rate limit not applied: %s: %s", rate_name, count_failure.text);
    return {VerdictKind::PassLogged, Outcome::Mailed};
}

}  // namespace

Verdict rate_guard(const RateRule& rule, const char* temp_dir, const FailReason* shared, const RequestTime& now,
                   FailReason* why) {
    return count_guard(rule, rule.per_minute, "", temp_dir, shared, now, why);
}

Verdict challenge_rate_guard(const RateRule& rule, const char* temp_dir, const FailReason* shared,
                             const RequestTime& now, FailReason* why) {
    // With 5 submissions per minute the limit is 20, so the 21st challenge in a minute is refused.
    return count_guard(rule, kChallengesPerSubmission * rule.per_minute, "challenge ", temp_dir, shared, now, why);
}
