/*
 * Keeps the challenge key in one small file, creating, reading or replacing it. Loading and
 * rotating both open the file, take its exclusive lock, work on it and then unlock and close it,
 * so neither sees the other's half-written key. A new key is random bytes turned into hex text,
 * and that text is what is stored and handed on.
 */
#include "shield/pow_key.h"

#include <cstring>

#include "common/file_lock.h"
#include "common/files.h"
#include "common/form_fields.h"
#include "common/random.h"
#include "common/strings.h"
#include "shield/pow_payload.h"

namespace {

/// How long a reader waits for a writer's new key.
const int kKeyLockWaitMs = 200;
// The digits and the line end, without a terminating zero: 65 bytes.
const size_t kKeyFileSize = kPowKeyDigits + 1;

bool key_path(const char* dir, char* out, size_t capacity, FailReason* why) {
    if (!TextBuilder(out, capacity).add(dir).add(kPathSeparator).add(kPowKeyFileName).cut())
        return true;
    fail_reason_format(why, "the spool's path is too long for the key file");
    return false;
}

// Must be called with the file locked. 32 random bytes become 64 digits, and hex_encode ends
// `key->text` with a zero that is not written to the file. `key` is already filled when the write
// fails, so it counts only on true.
bool new_key(FileHandle file, const char* path, PowKey* key, FailReason* why) {
    unsigned char bytes[kPowKeyDigits / 2];
    if (!random_bytes(bytes, sizeof bytes)) {
        fail_reason_detail(why, "no key made in", path, "the random source failed");
        return false;
    }
    hex_encode(bytes, sizeof bytes, key->text);
    std::memset(bytes, 0, sizeof bytes);
    char line[kKeyFileSize];
    std::memcpy(line, key->text, kPowKeyDigits);
    line[kPowKeyDigits] = '\n';
    if (!file_write_at(file, 0, line, sizeof line)) {
        fail_reason_detail(why, "no key made in", path, "cannot write it");
        return false;
    }
    return true;
}

bool read_key(FileHandle file, const char* path, bool make, PowKey* key, FailReason* why) {
    // One byte more than a valid file holds, so that a longer file reads as 66 bytes and is
    // refused instead of being cut to a valid key.
    char line[kKeyFileSize + 1];
    long got = file_read_at(file, 0, line, sizeof line);
    if (got < 0) {
        fail_reason_detail(why, "key file", path, "cannot be read");
        return false;
    }
    // Emptiness is judged under the lock. Of two callers that both want the first key, the second
    // finds 65 bytes and reads the key that the first one wrote.
    if (got == 0 && make)
        return new_key(file, path, key, why);
    if (got == 0) {
        fail_reason_detail(why, "key file", path, "is empty: no challenge has been issued");
        return false;
    }
    unsigned char bytes[kPowKeyDigits / 2];
    if (static_cast<size_t>(got) != kKeyFileSize || line[kPowKeyDigits] != '\n' ||
        !hex_decode(line, kPowKeyDigits, bytes)) {
        fail_reason_detail(why, "key file", path, "does not hold 64 hex digits and a line end");
        return false;
    }
    std::memcpy(key->text, line, kPowKeyDigits);
    key->text[kPowKeyDigits] = '\0';
    return true;
}

}  // namespace

bool pow_key_load(const char* dir, const FailReason* shared, bool make, PowKey* key, FailReason* why) {
    // Tested before the path is even built, so a shared directory's file is neither read nor made.
    if (shared) {
        fail_reason_format(why, "no key used: %s", shared->text);
        return false;
    }
    char path[kTempDirCapacity + sizeof kPowKeyFileName + 1];
    if (!key_path(dir, path, sizeof path, why))
        return false;
    // A caller that only checks an answer gets a plain reason here and does not go on to the open.
    if (!make && !file_exists(path)) {
        fail_reason_detail(why, "key file", path, "is not there: no challenge has been issued");
        return false;
    }
    FileHandle file = file_open_private(path, false, why);
    if (file == kNoFile)
        return false;
    bool ok = false;
    if (file_lock_exclusive(file, kKeyLockWaitMs)) {
        ok = read_key(file, path, make, key, why);
        file_unlock(file);
    } else {
        fail_reason_detail(why, "key file", path, "not locked in time");
    }
    file_close(file);
    return ok;
}

bool pow_key_rotate(const char* dir, FailReason* why) {
    char path[kTempDirCapacity + sizeof kPowKeyFileName + 1];
    if (!key_path(dir, path, sizeof path, why))
        return false;
    FileHandle file = file_open_private(path, true, why);
    if (file == kNoFile)
        return false;
    // The new key is not handed back; a caller that needs it has to load it. The old file's
    // content is not looked at, so this also replaces a key file that pow_key_load refuses.
    PowKey key;
    bool ok = false;
    if (file_lock_exclusive(file, kKeyLockWaitMs)) {
        ok = new_key(file, path, &key, why);
        file_unlock(file);
    } else {
        fail_reason_detail(why, "key file", path, "not locked in time");
    }
    std::memset(&key, 0, sizeof key);
    file_close(file);
    return ok;
}
