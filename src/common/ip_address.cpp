/*
 * Turns address text into bytes in network order, and IPv6 bytes back into text. Both parsers walk
 * one index over length-bounded text and succeed only when all of it is used up. The IPv6 parser
 * hands a dotted tail to the IPv4 one and expands "::" only after the last group is read.
 */
#include "common/ip_address.h"

#include <cstdio>
#include <cstring>

#include "common/strings.h"

bool ipv4_parse(const char* text, size_t length, uint8_t out[4]) {
    size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= length || text[i] != '.')
                return false;
            ++i;
        }
        size_t start = i;
        unsigned value = 0;
        while (i < length && is_ascii_digit(text[i]) && i - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
        }
        size_t digits = i - start;
        // Three digits at most keep the value below 1000, so it cannot overflow: "256" fails here,
        // while "1234" fails later, where a dot or the end is due.
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0'))
            return false;
        out[part] = static_cast<uint8_t>(value);
    }
    return i == length;
}

bool ipv6_parse(const char* text, size_t length, uint8_t out[16]) {
    uint16_t groups[8] = {};
    size_t i = 0;
    int count = 0;
    // The number of groups read before "::", or -1 while none has been seen.
    int gap = -1;
    if (length >= 2 && text[0] == ':' && text[1] == ':') {
        gap = 0;
        i = 2;
    } else if (length == 0 || text[0] == ':') {
        return false;
    }
    while (i < length) {
        if (count == 8)
            return false;
        size_t start = i;
        unsigned value = 0;
        while (i < length && i - start < 4 && hex_digit_value(text[i]) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_digit_value(text[i]));
            ++i;
        }
        if (i < length && text[i] == '.') {
            uint8_t quad[4];
            // The digits just read as hex are read again as decimal. The quad fills two groups, so
            // at most six may come before it.
            if (count > 6 || !ipv4_parse(text + start, length - start, quad))
                return false;
            groups[count++] = static_cast<uint16_t>(quad[0] << 8 | quad[1]);
            groups[count++] = static_cast<uint16_t>(quad[2] << 8 | quad[3]);
            break;
        }
        if (i == start)
            return false;
        groups[count++] = static_cast<uint16_t>(value);
        if (i == length)
            break;
        if (text[i] != ':')
            return false;
        ++i;
        if (i < length && text[i] == ':') {
            if (gap >= 0)
                return false;
            gap = count;
            ++i;
        } else if (i == length) {
            // A single colon at the end fails, as in "1:", while "1::" passes.
            return false;
        }
    }
    // "::" stands for one zero group at least.
    if (gap < 0 ? count != 8 : count == 8)
        return false;
    if (gap >= 0) {
        // For "1::2:3" count is 3 and gap is 1: two groups move to places 6 and 7, and places 1 to
        // 5 become zero. Source and target may overlap, hence memmove.
        int moved = count - gap;
        std::memmove(groups + 8 - moved, groups + gap, static_cast<size_t>(moved) * sizeof groups[0]);
        for (int k = gap; k < 8 - moved; ++k)
            groups[k] = 0;
    }
    for (int k = 0; k < 8; ++k) {
        out[2 * k] = static_cast<uint8_t>(groups[k] >> 8);
        out[2 * k + 1] = static_cast<uint8_t>(groups[k] & 0xff);
    }
    return true;
}

size_t ipv6_format(const uint8_t address[16], char* out, size_t capacity) {
    if (capacity == 0)
        return 0;
    unsigned groups[8];
    for (int k = 0; k < 8; ++k)
        groups[k] = static_cast<unsigned>(address[2 * k] << 8 | address[2 * k + 1]);
    int best_start = -1;
    // Starting at 1 keeps a lone zero group from winning; the strict comparison below keeps the
    // first of equal runs.
    int best_length = 1;
    for (int k = 0; k < 8;) {
        if (groups[k] != 0) {
            ++k;
            continue;
        }
        int start = k;
        while (k < 8 && groups[k] == 0)
            ++k;
        if (k - start > best_length) {
            best_start = start;
            best_length = k - start;
        }
    }
    size_t n = 0;
    out[0] = '\0';
    for (int k = 0; k < 8 && n + 1 < capacity;) {
        int written;
        if (k == best_start) {
            written = snprintf(out + n, capacity - n, "::");
            k += best_length;
        } else {
            // No colon is due after "::". Without a run the sum is -1 + 1 = 0, which matches only
            // the first group.
            bool after_gap = k == 0 || k == best_start + best_length;
            written = snprintf(out + n, capacity - n, after_gap ? "%x" : ":%x", groups[k]);
            ++k;
        }
        // snprintf returns the length it needed, not what fitted, so n is cut back to the
        // terminator's place, which also ends the loop.
        n += static_cast<size_t>(written);
        if (n >= capacity)
            n = capacity - 1;
    }
    return n;
}
