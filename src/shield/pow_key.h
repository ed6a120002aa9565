#pragma once

#include <cstddef>

#include "common/fail_reason.h"

/// The key file beside the message files: 256 bits from the system's random
/// source as 64 lower-case hex digits and LF, made with the first challenge.
/// Its 64 digits are the HMAC key of a challenge's signature and of its key
/// signature, so that altcha-lib, given the same text, checks what this
/// gateway issues.
constexpr char kPowKeyFileName[] = "tovanel.key";
constexpr size_t kPowKeyDigits = 64;

struct PowKey {
    char text[kPowKeyDigits + 1];
};

/// Reads the key file of `dir`, opened as a private file (file_open_private)
/// under its lock; with `make`, writes a new key first when the file is
/// absent or empty. `shared` is why `dir` is not private, or null: a key
/// that others could read or plant is never used. False, with `why`, when
/// there is no usable key; a file that holds something else is left as it
/// is.
bool pow_key_load(const char* dir, const FailReason* shared, bool make, PowKey* key, FailReason* why);

/// Writes a new key in place of any: every challenge issued before then
/// fails its check.
bool pow_key_rotate(const char* dir, FailReason* why);
