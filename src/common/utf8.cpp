/*
 * Checks UTF-8 one sequence at a time, straight from the bytes without decoding code points.
 * utf8_cut steps through a text by the lengths that utf8_sequence_length returns, while
 * utf8_is_hidden_mark relies on its caller having validated the sequence.
 */
#include "common/utf8.h"

size_t utf8_sequence_length(const unsigned char* p, size_t available) {
    if (available == 0)
        return 0;
    unsigned char lead = p[0];
    size_t length;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) {
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // Only the second byte's range depends on the lead: E0 80 80 would be an overlong form,
        // and ED A0 80 a surrogate.
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    // The length is tested first, so no byte past `available` is read.
    if (available < length || p[1] < low || p[1] > high)
        return 0;
    for (size_t i = 2; i < length; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF)
            return 0;
    }
    return length;
}

bool utf8_is_hidden_mark(const unsigned char* p, size_t length) {
    if (length == 1)
        return p[0] < 0x20 || p[0] == 0x7F;
    // U+0080-U+009F: C2 80 - C2 9F.
    if (length == 2)
        return p[0] == 0xC2 ? p[1] <= 0x9F : (p[0] == 0xD8 && p[1] == 0x9C);  // U+061C
    if (length != 3)
        return false;
    if (p[0] == 0xEF)
        return p[1] == 0xBB && p[2] == 0xBF;  // U+FEFF
    if (p[0] != 0xE2)
        return false;
    if (p[1] == 0x80)  // U+200E, U+200F, U+2028, U+2029, U+202A-U+202E
        return p[2] == 0x8E || p[2] == 0x8F || (p[2] >= 0xA8 && p[2] <= 0xAE);
    return p[1] == 0x81 && p[2] >= 0xA6 && p[2] <= 0xA9;  // U+2066-U+2069
}

size_t utf8_cut(const char* text, size_t length, size_t limit) {
    if (length <= limit)
        return length;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t at = 0;
    while (at < limit) {
        // The check sees the whole text, not just `limit` bytes, so a character across the limit
        // still counts as valid: for 61 C3 A9 and limit 2, it finds 2 bytes at 1 and the cut falls
        // at 1.
        size_t n = utf8_sequence_length(bytes + at, length - at);
        if (n == 0)
            return limit;
        if (at + n > limit)
            return at;
        at += n;
    }
    return at;
}
