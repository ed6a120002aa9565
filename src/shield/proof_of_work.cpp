/*
 * Issues signed challenges and checks the solutions that come back, without storing the
 * challenges. pow_issue signs the parameters, and pow_check builds the same JSON again from the
 * returned values to test that signature. The costly derive runs once, at issue, and the HMAC of
 * its result travels inside the parameters, so a check needs HMACs but no PBKDF2. pow_check goes
 * to the used-solution file last, so a forged, expired or unsolved payload takes no slot there.
 */
#include "shield/proof_of_work.h"

#include <cstring>

#include "common/crypto.h"
#include "common/random.h"
#include "common/strings.h"
#include "shield/pow_key.h"
#include "shield/pow_used.h"

namespace {

// HMAC-SHA256 under the key's hex text, as altcha-lib keys it with a string.
bool sign(const PowKey& key, const void* data, size_t size, unsigned char out[kSha256Bytes]) {
    return crypto_hmac_sha256(key.text, kPowKeyDigits, data, size, out);
}

// Whether `hex` (64 lower-case digits) is the HMAC of `data`, compared in
// constant time.
bool signed_by(const PowKey& key, const char* hex, const void* data, size_t size) {
    unsigned char want[kSha256Bytes], got[kSha256Bytes];
    return hex_decode(hex, 2 * kSha256Bytes, want) && sign(key, data, size, got) &&
           bytes_equal_constant_time(want, got, sizeof got);
}

// The key the solver must find: PBKDF2 of the nonce and the big-endian
// counter, salted, over `cost` rounds.
bool derive(const PowParameters& p, uint32_t counter, unsigned char out[kPowKeyLength]) {
    unsigned char password[16 + 4], salt[16];
    if (!hex_decode(p.nonce, 32, password) || !hex_decode(p.salt, 32, salt))
        return false;
    // The highest byte goes first: a counter of 300 becomes 00 00 01 2C.
    for (int i = 0; i < 4; ++i)
        password[16 + i] = static_cast<unsigned char>(counter >> (24 - 8 * i));
    return crypto_pbkdf2_hmac_sha256(password, sizeof password, salt, sizeof salt, static_cast<uint32_t>(p.cost), out,
                                     kPowKeyLength);
}

}  // namespace

const char* proof_field_name(const ShieldRule& rule) {
    return rule.field ? rule.field : kDefaultProofField;
}

bool pow_issue(const ShieldRule& rule, const char* dir, const FailReason* shared, int64_t now, char* out,
               size_t capacity, FailReason* why) {
    PowKey key;
    // A missing key may be made here. pow_check passes false instead, since a key made at that
    // point could not have signed the challenge in hand.
    if (!pow_key_load(dir, shared, true, &key, why))
        return false;
    // In order: 16 bytes of nonce, 16 of salt and 4 for the counter.
    unsigned char random[16 + 16 + 4];
    if (!random_bytes(random, sizeof random)) {
        fail_reason_format(why, "the random source failed");
        return false;
    }
    PowParameters p{};
    std::memcpy(p.algorithm, kPowAlgorithm, sizeof kPowAlgorithm);
    p.cost = rule.cost;
    p.issued_at = now;
    p.expires_at = now + static_cast<int64_t>(rule.lifetime);
    p.key_length = kPowKeyLength;
    hex_encode(random, 16, p.nonce);
    hex_encode(random + 16, 16, p.salt);
    // Gives 0 to 999. As 2^32 is no multiple of 1000, the values up to 295 are likelier, by about
    // one part in four million.
    uint32_t counter = (static_cast<uint32_t>(random[32]) << 24 | static_cast<uint32_t>(random[33]) << 16 |
                        static_cast<uint32_t>(random[34]) << 8 | random[35]) %
                       kPowCounterSpan;
    unsigned char derived[kPowKeyLength], key_signature[kSha256Bytes], signature[kSha256Bytes];
    char parameters[kPowChallengeCapacity];
    size_t length = 0;
    bool ok = derive(p, counter, derived) && sign(key, derived, sizeof derived, key_signature);
    if (ok) {
        // The challenge shows 16 of the key's 32 bytes, by which a solver knows it has the right
        // counter, while pow_check asks for all 32. Both fields must be filled before the JSON is
        // made, because the signature covers them.
        hex_encode(derived, kPowKeyLength / 2, p.key_prefix);
        hex_encode(key_signature, sizeof key_signature, p.key_signature);
        length = pow_parameters_json(p, parameters, sizeof parameters);
        ok = length > 0 && sign(key, parameters, length, signature);
    }
    std::memset(&key, 0, sizeof key);
    if (!ok) {
        fail_reason_format(why, "the crypto library failed");
        return false;
    }
    char signature_hex[kPowHex32Capacity];
    hex_encode(signature, sizeof signature, signature_hex);
    TextBuilder json(out, capacity);
    json.add("{\"parameters\":").add(parameters, length).add(",\"signature\":\"").add(signature_hex).add("\"}");
    return !json.cut();
}

bool pow_check(const ShieldRule& rule, const ProofField& field, const char* dir, const FailReason* shared, int64_t now,
               BotFindings* findings, FailReason* trouble) {
    // An overlong value is not missing, even if nothing of it was kept; it goes on and is reported
    // as malformed.
    if (!field.given || (!field.value[0] && !field.overlong)) {
        bot_finding_add(findings, BotFinding::ProofMissing);
        return true;
    }
    PowKey key;
    if (!pow_key_load(dir, shared, false, &key, trouble)) {
        bot_finding_add(findings, BotFinding::ProofNoKey);
        return false;
    }
    static PowPayload payload;
    char parameters[kPowChallengeCapacity];
    size_t length = 0;
    bool readable = !field.overlong && pow_payload_read(field.value, &payload);
    if (readable)
        length = pow_parameters_json(payload.parameters, parameters, sizeof parameters);
    unsigned char derived[kPowKeyLength];
    // Each step runs only if the one before held, so neither an unread payload nor an unfilled
    // `derived` is ever used. Parameters that do not fit the buffer give length 0 and count as
    // forged.
    bool signature_right = length > 0 && signed_by(key, payload.signature, parameters, length);
    bool work_right = signature_right && hex_decode(payload.derived_key, 2 * kPowKeyLength, derived) &&
                      signed_by(key, payload.parameters.key_signature, derived, sizeof derived);
    std::memset(&key, 0, sizeof key);
    if (!readable) {
        bot_finding_add(findings, BotFinding::ProofMalformed);
        return true;
    }
    if (!signature_right) {
        bot_finding_add(findings, BotFinding::ProofForged);
        return true;
    }
    // The times can be relied on from here, as the signature over them was right.
    int64_t expires = payload.parameters.expires_at;
    int64_t issued = payload.parameters.issued_at;
    if (expires < now) {
        bot_finding_add(findings, BotFinding::ProofExpired);
        return true;
    }
    if (issued > now) {
        bot_finding_add(findings, BotFinding::ProofFuture);
        return true;
    }
    if (!work_right) {
        bot_finding_add(findings, BotFinding::ProofWrong);
        return true;
    }
    // There is no return here, so a hasty solution is still remembered and cannot be sent again
    // after a wait. With a minimum of 5 and a challenge issued at 100, 104 is too fast and 105 is
    // not.
    if (now - issued < static_cast<int64_t>(rule.min_fill_seconds))
        bot_finding_add(findings, BotFinding::TooFast);
    unsigned char id[kPowUsedIdSize];
    // This cannot fail: signed_by has already decoded all 64 digits, of which these are the first
    // 32.
    hex_decode(payload.signature, 2 * kPowUsedIdSize, id);
    switch (pow_used_remember_in(dir, id, expires, now, trouble)) {
    case UsedVerdict::Fresh:
        return true;
    case UsedVerdict::Reused:
        bot_finding_add(findings, BotFinding::ProofReused);
        return true;
    case UsedVerdict::Full:
        bot_finding_add(findings, BotFinding::ProofUnremembered);
        return true;
    case UsedVerdict::Unavailable:
        break;
    }
    // The finding is the same as for a full window, but false marks this as trouble with the file.
    bot_finding_add(findings, BotFinding::ProofUnremembered);
    return false;
}
