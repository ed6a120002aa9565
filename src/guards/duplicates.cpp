/*
 * Recognises a repeated submission by a keyed hash of its content and client, kept in a fixed-size
 * file shared between processes. duplicate_guard opens the file and has duplicate_claim look up
 * and record the entry under one lock. The lock is released before the mail is sent, but a first
 * copy's file stays open in its DuplicateClaim. duplicate_settle must follow, to mark the result
 * through duplicate_mark and close the file. When the file cannot be used, the guard lets the
 * submission pass with a logged reason.
 */
#include "guards/duplicates.h"

#include <cstring>

#include "common/byte_order.h"
#include "common/env.h"
#include "common/file_lock.h"
#include "common/form_fields.h"
#include "common/random.h"
#include "common/strings.h"
#include "guards/client_address.h"

namespace {

const size_t kVersionOffset = 8;
const size_t kSlotCountOffset = 12;
const size_t kSaltOffset = 16;
// The offsets from here on count from the start of a slot, those above from the start of the file;
// that is why salt and time can both be 16.
const size_t kTimeOffset = 16;
const size_t kMarkOffset = 24;
const size_t kNameOffset = 25;
const size_t kProbeBytes = kDuplicateProbeSlots * kDuplicateSlotSize;

uint64_t slot_offset(uint32_t slot) {
    // Widened before the multiplication, so the product is taken in 64 bits. The last slot, 1023,
    // starts at 32 + 1023 * 64 = 65504 and ends at 65568, the file's size.
    return kDuplicateHeaderSize + static_cast<uint64_t>(slot) * kDuplicateSlotSize;
}

bool within_window(const uint8_t* slot, uint64_t now, unsigned long window) {
    uint64_t then = load_le64(slot + kTimeOffset);
    // The first test keeps the unsigned subtraction from wrapping when an entry lies in the
    // future, as after the clock was set back; such an entry counts as outside the window. The far
    // edge is included: with a window of 60 and now 1000, an entry from 940 counts and one from
    // 939 does not.
    return then <= now && now - then <= window;
}

// Reads the header, or writes a fresh file when it is not one of ours:
// whatever was there is of no use, and a salt of its own makes hashes that
// leaked from an earlier file tell nothing.
// Reads the header, or writes a fresh file when it is not one of ours:
// whatever was there is of no use, and a salt of its own makes hashes that
// leaked from an earlier file tell nothing. `fresh` says it was written.
bool read_header(FileHandle file, uint8_t salt[kDuplicateSaltSize], bool* fresh, FailReason* why) {
    uint8_t header[kDuplicateHeaderSize];
    long got = file_read_at(file, 0, reinterpret_cast<char*>(header), sizeof header);
    // Only a failed read ends here. A short or empty file gives a smaller count, fails the size
    // test below and is written afresh.
    if (got < 0) {
        fail_reason_format(why, "cannot read the duplicate file");
        return false;
    }
    *fresh = false;
    // Version and slot count must match exactly, so a change to either constant drops all
    // remembered entries at the next claim.
    if (static_cast<size_t>(got) == sizeof header &&
        std::memcmp(header, kDuplicateMagic, sizeof kDuplicateMagic) == 0 &&
        load_le32(header + kVersionOffset) == kDuplicateVersion &&
        load_le32(header + kSlotCountOffset) == kDuplicateSlotCount) {
        std::memcpy(salt, header + kSaltOffset, kDuplicateSaltSize);
        return true;
    }
    static uint8_t image[kDuplicateFileSize];
    // Zero is DuplicateMark::Free, so clearing the image also marks every slot free.
    std::memset(image, 0, sizeof image);
    std::memcpy(image, kDuplicateMagic, sizeof kDuplicateMagic);
    store_le32(image + kVersionOffset, kDuplicateVersion);
    store_le32(image + kSlotCountOffset, kDuplicateSlotCount);
    // The salt is drawn before anything is written, so a failure here leaves the old file as it
    // was.
    if (!random_bytes(image + kSaltOffset, kDuplicateSaltSize)) {
        fail_reason_format(why, "no random salt for a new duplicate file");
        return false;
    }
    if (!file_write_at(file, 0, reinterpret_cast<const char*>(image), sizeof image)) {
        fail_reason_format(why, "cannot write the duplicate file");
        return false;
    }
    std::memcpy(salt, image + kSaltOffset, kDuplicateSaltSize);
    *fresh = true;
    return true;
}

// The slot a new entry takes among the probed ones: its own (out of the
// window or failed), a free one, or else the oldest.
uint32_t choose_slot(const uint8_t* probe, const uint8_t* key, uint64_t now, unsigned long window) {
    uint32_t free_slot = kDuplicateProbeSlots;
    uint32_t oldest = 0;
    for (uint32_t i = 0; i < kDuplicateProbeSlots; ++i) {
        const uint8_t* slot = probe + i * kDuplicateSlotSize;
        // The key's own slot wins even over a free one seen earlier, so that a repeated key does
        // not fill a second slot of its range.
        if (std::memcmp(slot, key, kDuplicateKeySize) == 0)
            return i;
        bool unused = slot[kMarkOffset] == static_cast<uint8_t>(DuplicateMark::Free) ||
                      slot[kMarkOffset] == static_cast<uint8_t>(DuplicateMark::Failed) ||
                      !within_window(slot, now, window);
        if (unused && free_slot == kDuplicateProbeSlots)
            free_slot = i;
        // Needed only when all probed slots are in use. The entry pushed out is forgotten, so
        // another copy of its content would count as a first one.
        if (load_le64(slot + kTimeOffset) < load_le64(probe + oldest * kDuplicateSlotSize + kTimeOffset))
            oldest = i;
    }
    return free_slot != kDuplicateProbeSlots ? free_slot : oldest;
}

DuplicateVerdict claim_locked(FileHandle file, const unsigned char content[kSha256Bytes], const char* client,
                              uint64_t now, unsigned long window, const char* message_name, DuplicateClaim* claim,
                              char first[kDuplicateNameCapacity + 1], FailReason* why) {
    uint8_t salt[kDuplicateSaltSize];
    bool fresh;
    if (!read_header(file, salt, &fresh, why))
        return DuplicateVerdict::Unavailable;
    // Keyed with the salt, so that the file tells nothing of what was sent
    // or by whom: the content's hash, of fixed size, then the client.
    unsigned char data[kSha256Bytes + 128];
    size_t client_length = std::strlen(client);
    size_t room = sizeof data - kSha256Bytes;
    // A longer client key is cut to 128 bytes, so clients that agree in those bytes count as one.
    if (client_length > room)
        client_length = room;
    std::memcpy(data, content, kSha256Bytes);
    std::memcpy(data + kSha256Bytes, client, client_length);
    unsigned char key_hash[kSha256Bytes];
    if (!crypto_hmac_sha256(salt, kDuplicateSaltSize, data, kSha256Bytes + client_length, key_hash)) {
        fail_reason_format(why, "the crypto library failed");
        return DuplicateVerdict::Unavailable;
    }
    // The divisor is 1024 - 8 + 1 = 1017, so the first slot is at most 1016 and the last one
    // probed at most 1023: the range never runs past the table or wraps round. The same key and
    // salt lead to the same range each time.
    uint32_t first_slot = load_le32(key_hash) % (kDuplicateSlotCount - kDuplicateProbeSlots + 1);
    // A file cut short holds nothing past its end: those slots are free.
    uint8_t probe[kProbeBytes] = {};
    // A fresh file has only free slots, which the zeroed buffer already shows, so it is not read
    // back.
    long got = fresh ? 0 : file_read_at(file, slot_offset(first_slot), reinterpret_cast<char*>(probe), sizeof probe);
    if (got < 0) {
        fail_reason_format(why, "cannot read the duplicate file");
        return DuplicateVerdict::Unavailable;
    }
    // The whole range is searched before a slot is chosen, because a live entry may lie behind a
    // free or expired slot.
    for (uint32_t i = 0; i < kDuplicateProbeSlots; ++i) {
        const uint8_t* slot = probe + i * kDuplicateSlotSize;
        uint8_t mark = slot[kMarkOffset];
        // A failed entry is not live, so content whose mail failed may be sent again at once. A
        // pending one is, so a second copy is caught while the first is still being mailed.
        bool live =
            mark == static_cast<uint8_t>(DuplicateMark::Pending) || mark == static_cast<uint8_t>(DuplicateMark::Mailed);
        if (live && std::memcmp(slot, key_hash, kDuplicateKeySize) == 0 && within_window(slot, now, window)) {
            std::memcpy(first, slot + kNameOffset, kDuplicateNameCapacity);
            // A name of the full 39 bytes has no terminator in the file, so one is added here.
            first[kDuplicateNameCapacity] = '\0';
            return DuplicateVerdict::Duplicate;
        }
    }
    uint32_t index = choose_slot(probe, key_hash, now, window);
    uint8_t* slot = probe + index * kDuplicateSlotSize;
    // Clears what the former entry left, so that no end of a longer old name stays behind the new
    // one.
    std::memset(slot, 0, kDuplicateSlotSize);
    std::memcpy(slot, key_hash, kDuplicateKeySize);
    store_le64(slot + kTimeOffset, now);
    slot[kMarkOffset] = static_cast<uint8_t>(DuplicateMark::Pending);
    copy_cut(reinterpret_cast<char*>(slot + kNameOffset), kDuplicateNameCapacity + 1, path_last_part(message_name));
    // Only the changed slot is written back, as the rate file's is.
    if (!file_write_at(file, slot_offset(first_slot + index), reinterpret_cast<const char*>(slot),
                       kDuplicateSlotSize)) {
        fail_reason_format(why, "cannot write the duplicate file");
        return DuplicateVerdict::Unavailable;
    }
    // Set only once the slot is written: a failed write leaves `taken` false, and there is nothing
    // to settle.
    claim->taken = true;
    claim->slot = first_slot + index;
    std::memcpy(claim->key, key_hash, kDuplicateKeySize);
    std::memcpy(claim->name, slot + kNameOffset, kDuplicateNameCapacity);
    claim->name[kDuplicateNameCapacity] = '\0';
    return DuplicateVerdict::First;
}

void duplicate_path(const char* temp_dir, char* out, size_t capacity) {
    size_t temp_length = std::strlen(temp_dir);
    // At most the first 255 bytes of the directory go into the path.
    TextBuilder(out, capacity)
        .add(temp_dir, temp_length < 255 ? temp_length : 255)
        .add(kPathSeparator)
        .add(kDuplicateFileName);
}

}  // namespace

DuplicateVerdict duplicate_claim(FileHandle file, const unsigned char content[kSha256Bytes], const char* client,
                                 uint64_t now, unsigned long window, const char* message_name, DuplicateClaim* claim,
                                 char first[kDuplicateNameCapacity + 1], FailReason* why) {
    // Set before the first possible return, so that the claim can be tested whatever the verdict.
    claim->taken = false;
    if (!file_lock_exclusive(file, kDuplicateLockWaitMs)) {
        fail_reason_format(why, "duplicate file not locked within %d ms", kDuplicateLockWaitMs);
        return DuplicateVerdict::Unavailable;
    }
    // Lookup and write share one lock. Were it released between them, two processes with the same
    // content could both find nothing and both mail it.
    DuplicateVerdict verdict = claim_locked(file, content, client, now, window, message_name, claim, first, why);
    file_unlock(file);
    return verdict;
}

bool duplicate_mark(FileHandle file, const DuplicateClaim& claim, bool mailed, FailReason* why) {
    if (!file_lock_exclusive(file, kDuplicateLockWaitMs)) {
        fail_reason_format(why, "duplicate file not locked within %d ms", kDuplicateLockWaitMs);
        return false;
    }
    uint8_t slot[kDuplicateSlotSize];
    bool ok = file_read_at(file, slot_offset(claim.slot), reinterpret_cast<char*>(slot), sizeof slot) ==
              static_cast<long>(sizeof slot);
    if (!ok)
        fail_reason_format(why, "cannot read the duplicate file");
    // Another submission may have taken the slot since: it is theirs now.
    bool ours =
        ok && std::memcmp(slot, claim.key, kDuplicateKeySize) == 0 &&
        std::strncmp(reinterpret_cast<const char*>(slot + kNameOffset), claim.name, kDuplicateNameCapacity) == 0;
    if (ours) {
        char mark = static_cast<char>(mailed ? DuplicateMark::Mailed : DuplicateMark::Failed);
        // Only the mark byte is written; time and name stay, so the window still runs from the
        // arrival and not from the end of the mail.
        ok = file_write_at(file, slot_offset(claim.slot) + kMarkOffset, &mark, 1);
        if (!ok)
            fail_reason_format(why, "cannot write the duplicate file");
    }
    file_unlock(file);
    // An entry that has passed to another submission is no failure: nothing is written and the
    // result is true.
    return ok;
}

Verdict duplicate_guard(const DuplicateRule& rule, const char* temp_dir, const FailReason* shared,
                        const unsigned char content[kSha256Bytes], const RequestTime& now, const char* message_name,
                        DuplicateClaim* claim, char first[kDuplicateNameCapacity + 1], FailReason* why) {
    // Comes before every return, so duplicate_settle can be called after any result and does
    // nothing without a claim.
    claim->taken = false;
    if (rule.window == 0)
        return verdict_pass();
    if (shared) {
        fail_reason_format(why, "duplicates not looked for: %s", shared->text);
        return {VerdictKind::PassLogged, Outcome::Mailed};
    }
    char path[kTempDirCapacity + 32];
    duplicate_path(temp_dir, path, sizeof path);
    FailReason open_failure;
    FileHandle file = file_open_private(path, false, &open_failure);
    if (file == kNoFile) {
        fail_reason_format(why, "duplicates not looked for: %s", open_failure.text);
        return {VerdictKind::PassLogged, Outcome::Mailed};
    }
    char remote[128], forwarded[1024], client[128];
    client_key(env_text("REMOTE_ADDR", remote, sizeof remote),
               env_text("HTTP_X_FORWARDED_FOR", forwarded, sizeof forwarded), rule.trusted_proxies, client,
               sizeof client);
    int64_t seconds = clock_unix_seconds(now);
    // A clock before 1970 gives a negative count, which would turn into a huge unsigned time; it
    // is taken as 0 instead.
    uint64_t now_seconds = seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
    FailReason failure;
    DuplicateVerdict verdict =
        duplicate_claim(file, content, client, now_seconds, rule.window, message_name, claim, first, &failure);
    // A first copy keeps the file open until its mail is marked.
    if (verdict == DuplicateVerdict::First) {
        // The claim owns the handle from here on, and duplicate_settle closes it. The other
        // verdicts have nothing to mark, so their file is closed below.
        claim->file = file;
        return verdict_pass();
    }
    file_close(file);
    switch (verdict) {
    case DuplicateVerdict::First:
        break;
    case DuplicateVerdict::Duplicate:
        // `first` is filled only for this verdict; the others leave it untouched.
        fail_reason_format(why, "duplicate of %s", first);
        return {VerdictKind::Hold, Outcome::Held};
    case DuplicateVerdict::Unavailable:
        break;
    }
    fail_reason_format(why, "duplicates not looked for: %s: %s", path, failure.text);
    return {VerdictKind::PassLogged, Outcome::Mailed};
}

// Call it once for each claim: `claim` is const, so `taken` stays true, and a second call would
// use a closed handle.
bool duplicate_settle(const DuplicateClaim& claim, bool mailed, FailReason* why) {
    if (!claim.taken)
        return true;
    FailReason failure;
    bool marked = duplicate_mark(claim.file, claim, mailed, &failure);
    // Closed whether or not the mark was written. After a failed mark the entry stays pending, and
    // further copies are held until the window has passed.
    file_close(claim.file);
    if (!marked)
        fail_reason_format(why, "duplicate not marked: %s", failure.text);
    return marked;
}
