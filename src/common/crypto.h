#pragma once

#include <cstddef>
#include <cstdint>

// Hashes and keyed hashes from the platform's crypto library (nettle on
// POSIX, CNG on Windows); nothing here is computed by hand.

constexpr size_t kSha256Bytes = 32;

/// SHA-256 of `size` bytes. Returns false when the library fails.
bool crypto_sha256(const void* data, size_t size, unsigned char out[kSha256Bytes]);

/// SHA-256 over data that arrives in pieces (a file as it is written).
/// Fixed size, so it lives in the request's state without the heap.
class Sha256Stream {
  public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;

    void add(const void* data, size_t size);
    /// The digest of everything added; the stream then starts again empty.
    /// Returns false when the library failed at any step.
    bool finish(unsigned char out[kSha256Bytes]);

  private:
    alignas(16) unsigned char state_[256];
    bool failed_ = false;
};

/// HMAC-SHA256 of `size` bytes under `key`. Returns false when the library fails.
bool crypto_hmac_sha256(const void* key, size_t key_size, const void* data, size_t size,
                        unsigned char out[kSha256Bytes]);

/// PBKDF2 with HMAC-SHA256: `out_size` bytes derived from `password` and
/// `salt` over `iterations` rounds. Returns false when the library fails or
/// `iterations` is 0.
bool crypto_pbkdf2_hmac_sha256(const void* password, size_t password_size, const void* salt, size_t salt_size,
                               uint32_t iterations, unsigned char* out, size_t out_size);

/// Compares without letting the time taken depend on where they differ.
bool bytes_equal_constant_time(const void* a, const void* b, size_t size);
