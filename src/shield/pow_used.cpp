/*
 * Keeps a hash table of fixed size on disk with the solutions already accepted, and answers
 * whether a given one is new. pow_used_remember_in opens and closes the file around
 * pow_used_remember, which holds an exclusive lock around remember_locked. The lookup and the
 * store both happen under that lock, since otherwise two processes could each find the same id
 * absent. The id picks a run of neighbouring slots; that run is read whole, and at most one slot
 * of it is written.
 */
#include "shield/pow_used.h"

#include <cstring>

#include "common/byte_order.h"
#include "common/file_lock.h"
#include "common/form_fields.h"
#include "common/strings.h"

namespace {

const size_t kVersionOffset = 8;
const size_t kSlotCountOffset = 12;
const size_t kSlotExpiresOffset = 16;

// The whole file, written only when there is none of the right shape.
bool write_fresh(FileHandle file) {
    // Static because 196,640 bytes are a lot for a stack; two threads must not be in here at once.
    static unsigned char image[kPowUsedFileSize];
    std::memset(image, 0, sizeof image);
    std::memcpy(image, kPowUsedMagic, sizeof kPowUsedMagic);
    store_le32(image + kVersionOffset, kPowUsedVersion);
    store_le32(image + kSlotCountOffset, kPowUsedSlots);
    return file_write_at(file, 0, reinterpret_cast<const char*>(image), sizeof image);
}

UsedVerdict remember_locked(FileHandle file, const unsigned char* id, int64_t expires_at, int64_t now,
                            FailReason* why) {
    unsigned char header[kPowUsedHeaderSize];
    long got = file_read_at(file, 0, reinterpret_cast<char*>(header), sizeof header);
    if (got < 0) {
        fail_reason_format(why, "cannot read the used-solution file");
        return UsedVerdict::Unavailable;
    }
    // The length is tested first: after a short read the rest of the header is uninitialised. An
    // empty file fails here and is then written afresh, which also forgets whatever it held.
    bool valid =
        static_cast<size_t>(got) == sizeof header && std::memcmp(header, kPowUsedMagic, sizeof kPowUsedMagic) == 0 &&
        load_le32(header + kVersionOffset) == kPowUsedVersion && load_le32(header + kSlotCountOffset) == kPowUsedSlots;
    if (!valid && !write_fresh(file)) {
        fail_reason_format(why, "cannot write the used-solution file");
        return UsedVerdict::Unavailable;
    }
    // The remainder is at most 8160, so the run never passes the last slot and needs no wrapping.
    // From slot 8160 it starts at byte 32 + 8160 * 24 = 195872 and its 768 bytes end at 196640,
    // the file's size.
    uint32_t first = static_cast<uint32_t>(load_le64(id) % (kPowUsedSlots - kPowUsedWindow + 1));
    uint64_t offset = kPowUsedHeaderSize + static_cast<uint64_t>(first) * kPowUsedSlotSize;
    unsigned char window[kPowUsedWindow * kPowUsedSlotSize];
    got = file_read_at(file, offset, reinterpret_cast<char*>(window), sizeof window);
    if (got != static_cast<long>(sizeof window)) {
        fail_reason_format(why, "cannot read the used-solution file");
        return UsedVerdict::Unavailable;
    }
    uint32_t free_slot = kPowUsedWindow;
    for (uint32_t i = 0; i < kPowUsedWindow; ++i) {
        const unsigned char* slot = window + i * kPowUsedSlotSize;
        int64_t expires = static_cast<int64_t>(load_le64(slot + kSlotExpiresOffset));
        // A challenge still counts in the very second it expires, as pow_check accepts it until
        // then; freeing the slot sooner would let it pass twice.
        bool live = expires != 0 && expires >= now;
        if (live && std::memcmp(slot, id, kPowUsedIdSize) == 0)
            return UsedVerdict::Reused;
        // The search goes on past a free slot: the same id may lie further along, stored while
        // this one was still taken.
        if (!live && free_slot == kPowUsedWindow)
            free_slot = i;
    }
    if (free_slot == kPowUsedWindow)
        return UsedVerdict::Full;
    unsigned char slot[kPowUsedSlotSize];
    std::memcpy(slot, id, kPowUsedIdSize);
    store_le64(slot + kSlotExpiresOffset, static_cast<uint64_t>(expires_at));
    if (!file_write_at(file, offset + free_slot * kPowUsedSlotSize, reinterpret_cast<const char*>(slot), sizeof slot)) {
        fail_reason_format(why, "cannot write the used-solution file");
        return UsedVerdict::Unavailable;
    }
    return UsedVerdict::Fresh;
}

}  // namespace

UsedVerdict pow_used_remember(FileHandle file, const unsigned char id[kPowUsedIdSize], int64_t expires_at, int64_t now,
                              FailReason* why) {
    if (!file_lock_exclusive(file, kPowUsedLockWaitMs)) {
        fail_reason_format(why, "used-solution file not locked within %d ms", kPowUsedLockWaitMs);
        return UsedVerdict::Unavailable;
    }
    UsedVerdict verdict = remember_locked(file, id, expires_at, now, why);
    file_unlock(file);
    return verdict;
}

UsedVerdict pow_used_remember_in(const char* dir, const unsigned char id[kPowUsedIdSize], int64_t expires_at,
                                 int64_t now, FailReason* why) {
    char path[kTempDirCapacity + sizeof kPowUsedFileName + 1];
    if (TextBuilder(path, sizeof path).add(dir).add(kPathSeparator).add(kPowUsedFileName).cut()) {
        fail_reason_format(why, "the spool's path is too long for the used-solution file");
        return UsedVerdict::Unavailable;
    }
    FileHandle file = file_open_private(path, false, why);
    if (file == kNoFile)
        return UsedVerdict::Unavailable;
    // The inner reason goes into a text of its own, so that the path can be put before it.
    FailReason failure;
    UsedVerdict verdict = pow_used_remember(file, id, expires_at, now, &failure);
    file_close(file);
    if (verdict == UsedVerdict::Unavailable)
        fail_reason_format(why, "%s: %s", path, failure.text);
    return verdict;
}
