/*
 * Does the hashing on nettle, whose calls used here report no failure, so among the hash functions
 * only zero iterations gives false. The streaming hash keeps its context inside the object's own
 * bytes: the constructor sets it up, each add feeds it, and finish takes the digest and leaves it
 * ready for new data.
 */
#include <new>

#include <nettle/hmac.h>
#include <nettle/memops.h>
#include <nettle/pbkdf2.h>
#include <nettle/sha2.h>

#include "common/crypto.h"

static_assert(sizeof(sha256_ctx) <= 256, "Sha256Stream's state is too small for nettle's");

bool crypto_sha256(const void* data, size_t size, unsigned char out[kSha256Bytes]) {
    sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, size, static_cast<const uint8_t*>(data));
    sha256_digest(&context, kSha256Bytes, out);
    return true;
}

Sha256Stream::Sha256Stream() {
    // Built in place in state_, so no heap is used and the destructor has nothing to free.
    sha256_init(new (state_) sha256_ctx);
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::add(const void* data, size_t size) {
    sha256_update(reinterpret_cast<sha256_ctx*>(state_), size, static_cast<const uint8_t*>(data));
}

bool Sha256Stream::finish(unsigned char out[kSha256Bytes]) {
    // nettle's digest call also starts the context again.
    sha256_digest(reinterpret_cast<sha256_ctx*>(state_), kSha256Bytes, out);
    return !failed_;
}

bool crypto_hmac_sha256(const void* key, size_t key_size, const void* data, size_t size,
                        unsigned char out[kSha256Bytes]) {
    hmac_sha256_ctx context;
    hmac_sha256_set_key(&context, key_size, static_cast<const uint8_t*>(key));
    hmac_sha256_update(&context, size, static_cast<const uint8_t*>(data));
    hmac_sha256_digest(&context, kSha256Bytes, out);
    return true;
}

bool crypto_pbkdf2_hmac_sha256(const void* password, size_t password_size, const void* salt, size_t salt_size,
                               uint32_t iterations, unsigned char* out, size_t out_size) {
    // Refused before nettle is called; `out` is then left as it was.
    if (iterations == 0)
        return false;
    nettle_pbkdf2_hmac_sha256(password_size, static_cast<const uint8_t*>(password), iterations, salt_size,
                              static_cast<const uint8_t*>(salt), out_size, out);
    return true;
}

bool bytes_equal_constant_time(const void* a, const void* b, size_t size) {
    return memeql_sec(a, b, size) != 0;
}
