/*
 * Decodes the base64 field a visitor sends back into a challenge and its solution, and writes
 * challenge parameters as JSON. The reader is a strict recursive descent over a bounded buffer:
 * one cursor moves forward through small readers, each returning false at the first thing it does
 * not expect, which ends the parse. Objects go through one shared routine that checks keys against
 * a table and calls back for each value. The hex helpers at the end also serve the key file.
 */
#include "shield/pow_payload.h"

#include <cstring>

#include "common/strings.h"

namespace {

// The padding sign has no value here, so "=" is refused wherever base64_decode has not already
// counted it as padding.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Standard base64 with its padding, as btoa writes it; nothing else. Returns
// the decoded length, or -1.
long base64_decode(const char* text, char* out, size_t capacity) {
    size_t length = std::strlen(text);
    if (length == 0 || length % 4 != 0)
        return -1;
    size_t written = 0;
    for (size_t i = 0; i < length; i += 4) {
        bool last = i + 4 == length;
        // Padding counts only in the last group of four, as one or two signs at its very end.
        int pad = last && text[i + 3] == '=' ? (text[i + 2] == '=' ? 2 : 1) : 0;
        unsigned value = 0;
        for (int k = 0; k < 4; ++k) {
            // Padding places count as zero bits to keep the group at 24 bits, and their bytes are
            // then left out. "TQ==" gives 19 and 16, so the value is 0x4D0000 and only its top
            // byte, "M", is written.
            int digit = k >= 4 - pad ? 0 : base64_value(text[i + k]);
            if (digit < 0)
                return -1;
            value = value << 6 | static_cast<unsigned>(digit);
        }
        size_t bytes = 3 - static_cast<size_t>(pad);
        if (written + bytes > capacity)
            return -1;
        for (size_t k = 0; k < bytes; ++k)
            out[written++] = static_cast<char>(value >> (16 - 8 * k));
    }
    return static_cast<long>(written);
}

bool is_lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// The text is not zero-terminated, so every look at `*p` needs `p < end` first. `depth` counts the
// objects now open.
struct Cursor {
    const char* p;
    const char* end;
    int depth;
};

void skip_blanks(Cursor* c) {
    while (c->p < c->end && (*c->p == ' ' || *c->p == '\t' || *c->p == '\n' || *c->p == '\r'))
        ++c->p;
}

// Skips blanks before the wanted character, and on a mismatch leaves the cursor on the character
// found, so a caller can go on to try another.
bool take(Cursor* c, char wanted) {
    skip_blanks(c);
    if (c->p >= c->end || *c->p != wanted)
        return false;
    ++c->p;
    return true;
}

// A string of printable ASCII without escapes: every value this gateway
// issues is one, and the widget sends them back as they came.
bool read_string(Cursor* c, char* out, size_t capacity) {
    if (!take(c, '"'))
        return false;
    size_t length = 0;
    while (c->p < c->end && *c->p != '"') {
        unsigned char byte = static_cast<unsigned char>(*c->p);
        // `capacity` includes the closing zero: a 32-byte buffer takes 31 characters, and a longer
        // string is refused, not cut.
        if (byte < 0x20 || byte > 0x7e || byte == '\\' || length + 1 >= capacity)
            return false;
        out[length++] = *c->p++;
    }
    if (c->p >= c->end)
        return false;
    ++c->p;
    out[length] = '\0';
    return true;
}

// A whole number as JSON writes one: no sign, no leading zero, no fraction.
bool read_whole(Cursor* c, uint64_t most, uint64_t* out) {
    skip_blanks(c);
    if (c->p >= c->end || *c->p < '0' || *c->p > '9')
        return false;
    // "0" passes and "07" does not.
    if (*c->p == '0' && c->p + 1 < c->end && c->p[1] >= '0' && c->p[1] <= '9')
        return false;
    uint64_t value = 0;
    while (c->p < c->end && *c->p >= '0' && *c->p <= '9') {
        value = value * 10 + static_cast<uint64_t>(*c->p - '0');
        // Checked after each digit, so the value is at most `most` before the next multiplication
        // by ten. With the largest bound used here, 47 bits, that cannot overflow 64 bits.
        if (value > most)
            return false;
        ++c->p;
    }
    // Without this, "5.0" would be read as 5 and fail only later, at the separator.
    if (c->p < c->end && (*c->p == '.' || *c->p == 'e' || *c->p == 'E'))
        return false;
    *out = value;
    return true;
}

bool skip_digits(Cursor* c) {
    const char* start = c->p;
    while (c->p < c->end && *c->p >= '0' && *c->p <= '9')
        ++c->p;
    return c->p > start;
}

// Any JSON number, read for its shape alone (the solving time).
bool skip_number(Cursor* c) {
    skip_blanks(c);
    if (c->p < c->end && *c->p == '-')
        ++c->p;
    if (!skip_digits(c))
        return false;
    if (c->p < c->end && *c->p == '.') {
        ++c->p;
        if (!skip_digits(c))
            return false;
    }
    if (c->p < c->end && (*c->p == 'e' || *c->p == 'E')) {
        ++c->p;
        if (c->p < c->end && (*c->p == '+' || *c->p == '-'))
            ++c->p;
        if (!skip_digits(c))
            return false;
    }
    return true;
}

// Takes exactly `digits` lower-case digits. `out` needs room for one more byte, as the closing
// zero is copied along; it is untouched on failure.
bool read_hex(Cursor* c, char* out, size_t digits) {
    char text[kPowHex32Capacity];
    if (!read_string(c, text, sizeof text) || std::strlen(text) != digits)
        return false;
    for (size_t i = 0; i < digits; ++i)
        if (!is_lower_hex(text[i]))
            return false;
    std::memcpy(out, text, digits + 1);
    return true;
}

/// One object's members: each key must be one of `keys`, at most once, and
/// each listed key must come; `member` reads the value of key number i.
template <typename Read>
bool read_object(Cursor* c, const char* const* keys, size_t key_count, Read member) {
    // Four levels are just what a payload needs: the payload, its challenge, the parameters and
    // their data. A failure leaves `depth` raised, so a caller that tries again must restore the
    // whole cursor.
    if (++c->depth > 4 || !take(c, '{'))
        return false;
    unsigned seen = 0;
    if (!take(c, '}')) {
        do {
            char key[32];
            if (!read_string(c, key, sizeof key) || !take(c, ':'))
                return false;
            size_t index = 0;
            while (index < key_count && std::strcmp(key, keys[index]) != 0)
                ++index;
            // An unknown key, a repeated one and a bad value all end the parse. `seen` holds one
            // bit per key, so `key_count` must stay below the bits of an unsigned.
            if (index == key_count || (seen >> index & 1u) || !member(c, index))
                return false;
            // A comma must be followed by another key: after a trailing one, read_string meets the
            // brace and fails.
            seen |= 1u << index;
        } while (take(c, ','));
        if (!take(c, '}'))
            return false;
    }
    --c->depth;
    // All the low `key_count` bits must be set: nine keys need 0x1ff. An empty object therefore
    // gets this far but fails.
    return seen == (1u << key_count) - 1;
}

// The bound of 47 bits keeps the number positive when it is turned into a signed 64-bit value.
bool read_time(Cursor* c, int64_t* out) {
    uint64_t number = 0;
    if (!read_whole(c, 0x7fffffffffffull, &number))
        return false;
    *out = static_cast<int64_t>(number);
    return true;
}

bool read_data(Cursor* c, PowParameters* out) {
    static const char* const keys[] = {"issuedAt"};
    return read_object(c, keys, 1, [out](Cursor* c, size_t) { return read_time(c, &out->issued_at); });
}

bool read_parameters(Cursor* c, PowParameters* out) {
    // The cases below go by position in this table, so a key added or moved here needs its case
    // changed too. The visitor's own order of members does not matter.
    static const char* const keys[] = {"algorithm", "cost",         "data",  "expiresAt", "keyLength",
                                       "keyPrefix", "keySignature", "nonce", "salt"};
    return read_object(c, keys, 9, [out](Cursor* c, size_t index) {
        uint64_t number = 0;
        switch (index) {
        case 0:
            return read_string(c, out->algorithm, sizeof out->algorithm);
        case 1:
            // The bound is 32 bits, so the value fits an unsigned long even where that has only
            // 32.
            if (!read_whole(c, 0xffffffffu, &number))
                return false;
            out->cost = static_cast<unsigned long>(number);
            return true;
        case 2:
            return read_data(c, out);
        case 3:
            return read_time(c, &out->expires_at);
        case 4:
            if (!read_whole(c, 1024, &number))
                return false;
            out->key_length = static_cast<unsigned long>(number);
            return true;
        case 5:
            return read_hex(c, out->key_prefix, 32);
        case 6:
            return read_hex(c, out->key_signature, 64);
        case 7:
            return read_hex(c, out->nonce, 32);
        default:
            return read_hex(c, out->salt, 32);
        }
    });
}

bool read_challenge(Cursor* c, PowPayload* out) {
    static const char* const keys[] = {"parameters", "signature"};
    return read_object(c, keys, 2, [out](Cursor* c, size_t index) {
        return index == 0 ? read_parameters(c, &out->parameters) : read_hex(c, out->signature, 64);
    });
}

bool read_solution(Cursor* c, PowPayload* out) {
    static const char* const keys[] = {"counter", "derivedKey", "time"};
    // The solving time is optional: the members are read in two passes of
    // the table, with and without it.
    Cursor start = *c;
    // A solution without "time" fails the first pass only at its end, with bits 0 and 1 set where
    // 0 to 2 are needed. The second pass does not know "time" and accepts it. "time" stands last
    // in the table so that the shorter count drops just that key.
    const size_t counts[] = {3, 2};
    for (size_t count : counts) {
        *c = start;
        // Restoring the cursor also resets `depth`, which a failed pass leaves raised. What that
        // pass stored in `out` is written again by the one that succeeds.
        bool ok = read_object(c, keys, count, [out](Cursor* c, size_t index) {
            uint64_t counter = 0;
            switch (index) {
            case 0:
                if (!read_whole(c, 0xffffffffu, &counter))
                    return false;
                out->counter = static_cast<uint32_t>(counter);
                return true;
            case 1:
                return read_hex(c, out->derived_key, 64);
            default:
                // The number's shape is checked and its value dropped.
                return skip_number(c);
            }
        });
        if (ok)
            return true;
    }
    return false;
}

}  // namespace

// `out` is cleared once the base64 is decoded and then filled as the parse goes, so after false it
// may hold part of a payload and must not be used. True speaks for the form alone: no signature,
// time or solution is checked here.
bool pow_payload_read(const char* field, PowPayload* out) {
    char json[kPowJsonCapacity];
    if (std::strlen(field) >= kPowFieldCapacity)
        return false;
    long length = base64_decode(field, json, sizeof json);
    if (length <= 0)
        return false;
    *out = PowPayload{};
    Cursor c{json, json + length, 0};
    static const char* const keys[] = {"challenge", "solution"};
    if (!read_object(&c, keys, 2, [out](Cursor* c, size_t index) {
            return index == 0 ? read_challenge(c, out) : read_solution(c, out);
        }))
        return false;
    skip_blanks(&c);
    // Blanks may follow the outer object; anything else after it makes the payload invalid.
    return c.p == c.end;
}

// Members come in a fixed order without blanks, so equal parameters give equal bytes however the
// visitor's JSON was laid out. Strings are added without escaping, which suits parsed ones, as
// read_string admits no quote or backslash. Returns the length, or 0 when `capacity` is too small;
// the cut text in `out` is then not usable.
size_t pow_parameters_json(const PowParameters& p, char* out, size_t capacity) {
    TextBuilder json(out, capacity);
    json.add("{\"algorithm\":\"").add(p.algorithm).add("\",\"cost\":").add_number(static_cast<long long>(p.cost));
    json.add(",\"data\":{\"issuedAt\":").add_number(static_cast<long long>(p.issued_at)).add("}");
    json.add(",\"expiresAt\":").add_number(static_cast<long long>(p.expires_at));
    json.add(",\"keyLength\":").add_number(static_cast<long long>(p.key_length));
    json.add(",\"keyPrefix\":\"").add(p.key_prefix).add("\",\"keySignature\":\"").add(p.key_signature);
    json.add("\",\"nonce\":\"").add(p.nonce).add("\",\"salt\":\"").add(p.salt).add("\"}");
    return json.cut() ? 0 : std::strlen(out);
}

// Upper-case digits are refused, so each byte string has just one accepted spelling. `out` takes
// `length / 2` bytes and may be partly written when a later digit fails.
bool hex_decode(const char* text, size_t length, unsigned char* out) {
    if (length % 2 != 0)
        return false;
    for (size_t i = 0; i < length; i += 2) {
        unsigned value = 0;
        for (size_t k = 0; k < 2; ++k) {
            char c = text[i + k];
            if (!is_lower_hex(c))
                return false;
            // In ASCII the digits sort below the letters, so one comparison tells them apart: "a3"
            // gives 10 and 3, thus 163.
            value = value << 4 | static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
        }
        out[i / 2] = static_cast<unsigned char>(value);
    }
    return true;
}

// `out` needs `2 * size + 1` bytes, the last for the closing zero: 32 bytes of key fill the 65 of
// PowKey::text.
void hex_encode(const unsigned char* bytes, size_t size, char* out) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < size; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    out[2 * size] = '\0';
}
