#pragma once

#include <cstddef>
#include <cstdint>

// The proof-of-work payload that the altcha widget (version 2 of its
// protocol) posts in its form field: base64 of
//   {"challenge":{"parameters":{...,"data":{"issuedAt":N},...},"signature":"HEX"},
//    "solution":{"counter":N,"derivedKey":"HEX","time":MS}}
// Only the fields this gateway issues are read; anything else, a field
// twice, or a value of another shape makes the payload unreadable.

/// The most JSON that a payload may hold, once its base64 is decoded.
constexpr size_t kPowJsonCapacity = 2048;
/// Room for the field's base64 text: 2048 bytes of JSON and its padding.
constexpr size_t kPowFieldCapacity = 2736;

/// A hex string of 32 bytes, and its terminator.
constexpr size_t kPowHex32Capacity = 65;
/// A hex string of 16 bytes, and its terminator.
constexpr size_t kPowHex16Capacity = 33;

constexpr char kPowAlgorithm[] = "PBKDF2/SHA-256";
constexpr unsigned long kPowKeyLength = 32;

/// What a challenge says, each in the form the widget returns it.
struct PowParameters {
    char algorithm[16];
    unsigned long cost;
    /// When this gateway issued it ("data":{"issuedAt":N}), signed with the
    /// rest: a later change of the lifetime moves neither the time trap nor
    /// the future check.
    int64_t issued_at;
    int64_t expires_at;
    unsigned long key_length;
    char key_prefix[kPowHex16Capacity];
    char key_signature[kPowHex32Capacity];
    char nonce[kPowHex16Capacity];
    char salt[kPowHex16Capacity];
};

struct PowPayload {
    PowParameters parameters;
    char signature[kPowHex32Capacity];
    uint32_t counter;
    char derived_key[kPowHex32Capacity];
};

/// Reads the field's text (base64 with padding, then JSON) into `out`;
/// false when it is not a payload of the shape above.
bool pow_payload_read(const char* field, PowPayload* out);

/// The parameters as the signature covers them: JSON with the keys sorted,
/// no blanks, as JSON.stringify writes them. Returns the length, or 0 when
/// it does not fit.
size_t pow_parameters_json(const PowParameters& parameters, char* out, size_t capacity);

/// Decodes `length` bytes of lower-case hex into `out` (length / 2 bytes);
/// false for an odd length or another character.
bool hex_decode(const char* text, size_t length, unsigned char* out);

/// Writes `size` bytes as lower-case hex and a terminator (2 * size + 1).
void hex_encode(const unsigned char* bytes, size_t size, char* out);
