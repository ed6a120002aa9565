/*
 * Does the hashing on CNG, where each step can fail and each handle opened must be closed. Plain
 * and keyed hashes share one helper that opens, hashes and closes in a single call. The streaming
 * hash keeps two handles in the object's bytes: the first add or finish opens them, and finish or
 * the destructor closes them. A failure in between is remembered and reported by finish.
 */
#include "common/crypto.h"

// bcrypt.h takes its types from windows.h and does not include it.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

namespace {

struct StreamState {
    BCRYPT_ALG_HANDLE algorithm;
    BCRYPT_HASH_HANDLE hash;
};
static_assert(sizeof(StreamState) <= 256, "Sha256Stream's state is too small");

// Error codes have the top bit set and so are negative as an NTSTATUS; success and informational
// codes are not.
bool succeeded(NTSTATUS status) {
    return status >= 0;
}

// One hash or keyed hash in one go: BCryptHash would do, but Windows before
// 10 lacks it, and a missing import would stop the gateway from starting.
bool digest(ULONG flags, const void* key, size_t key_size, const void* data, size_t size,
            unsigned char out[kSha256Bytes]) {
    // CNG counts in 32 bits: without this check a size of 0x100000005 would be cast to 5 and only
    // five bytes hashed.
    if (key_size > 0xFFFFFFFFu || size > 0xFFFFFFFFu)
        return false;
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!succeeded(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, flags)))
        return false;
    BCRYPT_HASH_HANDLE hash = nullptr;
    // The chain stops at the first failure, with `hash` still null if it was never created. A
    // plain hash passes a null key of size 0.
    bool ok =
        succeeded(BCryptCreateHash(algorithm, &hash, nullptr, 0, static_cast<PUCHAR>(const_cast<void*>(key)),
                                   static_cast<ULONG>(key_size), 0)) &&
        succeeded(BCryptHashData(hash, static_cast<PUCHAR>(const_cast<void*>(data)), static_cast<ULONG>(size), 0)) &&
        succeeded(BCryptFinishHash(hash, out, kSha256Bytes, 0));
    // The hash goes before the provider it was created from.
    if (hash)
        BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return ok;
}

StreamState* stream_state(unsigned char* storage) {
    return reinterpret_cast<StreamState*>(storage);
}

// Opened on the first use, not when the stream is made: every request's
// state holds a stream, and most never hash anything.
void stream_start(StreamState* state, bool* failed) {
    // A non-null hash means the stream is already open. After a failure nothing is opened again,
    // which would overwrite a provider handle still to be closed.
    if (state->hash || *failed)
        return;
    if (!succeeded(BCryptOpenAlgorithmProvider(&state->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
        !succeeded(BCryptCreateHash(state->algorithm, &state->hash, nullptr, 0, nullptr, 0, 0)))
        *failed = true;
}

void stream_end(StreamState* state) {
    if (state->hash)
        BCryptDestroyHash(state->hash);
    if (state->algorithm)
        BCryptCloseAlgorithmProvider(state->algorithm, 0);
    // Cleared so that the destructor after a finish closes nothing twice, and the next add opens a
    // new hash.
    state->hash = nullptr;
    state->algorithm = nullptr;
}

}  // namespace

bool crypto_sha256(const void* data, size_t size, unsigned char out[kSha256Bytes]) {
    return digest(0, nullptr, 0, data, size, out);
}

Sha256Stream::Sha256Stream() {
    StreamState* state = stream_state(state_);
    // The storage starts with no defined content, and both opening and closing go by whether these
    // handles are null.
    state->algorithm = nullptr;
    state->hash = nullptr;
}

Sha256Stream::~Sha256Stream() {
    stream_end(stream_state(state_));
}

void Sha256Stream::add(const void* data, size_t size) {
    StreamState* state = stream_state(state_);
    stream_start(state, &failed_);
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    while (!failed_ && size > 0) {
        // Pieces of at most 1 GiB keep the length within a ULONG: 2.5 GiB goes in as 1, 1 and 0.5.
        ULONG chunk = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
        if (!state->hash || !succeeded(BCryptHashData(state->hash, const_cast<PUCHAR>(bytes), chunk, 0)))
            failed_ = true;
        bytes += chunk;
        size -= chunk;
    }
}

bool Sha256Stream::finish(unsigned char out[kSha256Bytes]) {
    StreamState* state = stream_state(state_);
    // With nothing added no hash is open yet; this opens one, so that an empty stream still gives
    // the digest of zero bytes.
    stream_start(state, &failed_);
    bool ok = !failed_ && state->hash && succeeded(BCryptFinishHash(state->hash, out, kSha256Bytes, 0));
    // A finished CNG hash takes no more data, so it is closed, and the cleared failure lets the
    // next stream start fresh.
    stream_end(state);
    failed_ = false;
    return ok;
}

bool crypto_hmac_sha256(const void* key, size_t key_size, const void* data, size_t size,
                        unsigned char out[kSha256Bytes]) {
    return digest(BCRYPT_ALG_HANDLE_HMAC_FLAG, key, key_size, data, size, out);
}

bool crypto_pbkdf2_hmac_sha256(const void* password, size_t password_size, const void* salt, size_t salt_size,
                               uint32_t iterations, unsigned char* out, size_t out_size) {
    if (iterations == 0 || password_size > 0xFFFFFFFFu || salt_size > 0xFFFFFFFFu || out_size > 0xFFFFFFFFu)
        return false;
    BCRYPT_ALG_HANDLE prf = nullptr;
    // BCryptDeriveKeyPBKDF2 needs a provider opened for HMAC, not a plain hash.
    if (!succeeded(BCryptOpenAlgorithmProvider(&prf, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG)))
        return false;
    bool ok = succeeded(
        BCryptDeriveKeyPBKDF2(prf, static_cast<PUCHAR>(const_cast<void*>(password)), static_cast<ULONG>(password_size),
                              static_cast<PUCHAR>(const_cast<void*>(salt)), static_cast<ULONG>(salt_size), iterations,
                              out, static_cast<ULONG>(out_size), 0));
    BCryptCloseAlgorithmProvider(prf, 0);
    return ok;
}

bool bytes_equal_constant_time(const void* a, const void* b, size_t size) {
    // volatile, so that the compiler cannot stop at the first difference.
    const volatile unsigned char* left = static_cast<const volatile unsigned char*>(a);
    const volatile unsigned char* right = static_cast<const volatile unsigned char*>(b);
    // Collects every differing bit: 0x41 against 0x43 leaves 0x02 set, whatever follows. A size of
    // 0 compares equal.
    unsigned char difference = 0;
    for (size_t i = 0; i < size; ++i)
        difference |= static_cast<unsigned char>(left[i] ^ right[i]);
    return difference == 0;
}
