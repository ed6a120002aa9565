/*
 * Works out the text that names one client, so that all its requests share a key. client_key
 * parses the connection's address and, while the address in hand belongs to a listed proxy, steps
 * leftwards through the forwarded list to the hop before it. The result is printed by format_key,
 * as a full IPv4 address or as the /64 of an IPv6 one. trusted_proxies_valid runs the same entry
 * parser over the proxy list and reports the first entry it cannot read, whereas is_trusted passes
 * over such an entry.
 */
#include "request/client_address.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/strings.h"

namespace {

// Every address is held as IPv6; an IPv4 address as its mapped form
// ::ffff:a.b.c.d, so that the two spellings of one client compare equal.
struct IpAddress {
    // Most significant byte first, so a prefix is simply the leading bytes and same_prefix can
    // compare them with memcmp.
    uint8_t bytes[16];
};

// Ten zero bytes and two of 0xff; the four bytes of an IPv4 address follow at index 12. This is
// also why an IPv4 prefix length has 96 added before it is compared.
const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
const int kMappedPrefixBits = 96;
const int kIpv6Bits = 128;
const int kIpv4Bits = 32;
// Whatever a host is given, it is given a /64 at least.
const int kIpv6KeyGroups = 4;
// Caps how much of a bad entry is quoted in the reason, as an entry may be as long as the whole
// list.
const size_t kShownEntry = 80;

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

int hex_value(char c) {
    if (is_digit(c))
        return c - '0';
    unsigned char folded = ascii_fold(static_cast<unsigned char>(c));
    if (folded >= 'a' && folded <= 'f')
        return folded - 'a' + 10;
    return -1;
}

// Decimal without a sign or a leading zero, at most `max`.
bool parse_decimal(const char* text, size_t length, unsigned max, unsigned* out) {
    // Three digits at most also keeps the sum below from overflowing: it cannot pass 999 before it
    // is held against `max`. A lone "0" is accepted, "00" is not.
    if (length == 0 || length > 3 || (length > 1 && text[0] == '0'))
        return false;
    unsigned value = 0;
    for (size_t i = 0; i < length; ++i) {
        if (!is_digit(text[i]))
            return false;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    if (value > max)
        return false;
    *out = value;
    return true;
}

// Exactly four decimal parts: "10.1" and "010.0.0.1" mean other things to
// other parsers, so they are no address here.
bool parse_ipv4(const char* text, size_t length, uint8_t out[4]) {
    size_t start = 0;
    for (int part = 0; part < 4; ++part) {
        size_t end = start;
        while (end < length && text[end] != '.')
            ++end;
        // The first three parts must end at a dot and the fourth at the end of the text. This one
        // test refuses both "10.1", where the second part runs to the end, and a fifth part, where
        // the fourth stops at a dot.
        if ((part < 3) != (end < length))
            return false;
        unsigned value = 0;
        if (!parse_decimal(text + start, end - start, 255, &value))
            return false;
        out[part] = static_cast<uint8_t>(value);
        start = end + 1;
    }
    return true;
}

// Collects the written groups in order and remembers in `gap` how many stood before the "::", or
// -1 without one. The zeros are put in only at the end, once it is known how many groups follow
// the gap. `out` is written only on success.
bool parse_ipv6(const char* text, size_t length, uint8_t out[16]) {
    uint16_t groups[8] = {};
    int count = 0;
    int gap = -1;
    size_t i = 0;
    // A leading "::" is taken here because the loop expects a group first; a single leading colon
    // therefore fails there as an empty group.
    if (length >= 2 && text[0] == ':' && text[1] == ':') {
        gap = 0;
        i = 2;
    }
    while (i < length) {
        size_t end = i;
        while (end < length && text[end] != ':')
            ++end;
        if (std::memchr(text + i, '.', end - i)) {
            // The last 32 bits may be written as an IPv4 address.
            uint8_t tail[4];
            // The dotted tail fills two groups, so at most six may come before it; a seventh would
            // make the second write run past `groups`. It must also be the last thing in the text.
            if (end != length || count > 6 || !parse_ipv4(text + i, end - i, tail))
                return false;
            groups[count++] = static_cast<uint16_t>(tail[0] << 8 | tail[1]);
            groups[count++] = static_cast<uint16_t>(tail[2] << 8 | tail[3]);
            i = end;
            break;
        }
        // An empty group is a stray colon. Four hex digits are all that 16 bits hold, and the
        // count is tested before the store so that a ninth group is never written.
        if (end == i || end - i > 4 || count == 8)
            return false;
        unsigned value = 0;
        for (size_t k = i; k < end; ++k) {
            int digit = hex_value(text[k]);
            if (digit < 0)
                return false;
            value = value << 4 | static_cast<unsigned>(digit);
        }
        groups[count++] = static_cast<uint16_t>(value);
        if (end == length) {
            i = end;
            break;
        }
        i = end + 1;
        // A second colon here is the "::", allowed once, since two gaps would leave it open how
        // many zeros each stands for. It may end the text, as in "fe80::", but a single colon may
        // not.
        if (i < length && text[i] == ':') {
            if (gap >= 0)
                return false;
            gap = count;
            ++i;
        } else if (i == length) {
            return false;
        }
    }
    // "::" stands for one zero group at least.
    if (gap < 0 ? count != 8 : count > 7)
        return false;
    uint16_t full[8] = {};
    if (gap < 0) {
        std::memcpy(full, groups, sizeof full);
    } else {
        // The groups written after the gap move to the end. For "2001:db8::1" count is 3 and gap
        // 2, so one group is left over and lands in full[7]; full[2] to full[6] stay zero.
        int after = count - gap;
        for (int k = 0; k < gap; ++k)
            full[k] = groups[k];
        for (int k = 0; k < after; ++k)
            full[8 - after + k] = groups[gap + k];
    }
    for (int k = 0; k < 8; ++k) {
        out[2 * k] = static_cast<uint8_t>(full[k] >> 8);
        out[2 * k + 1] = static_cast<uint8_t>(full[k] & 0xff);
    }
    return true;
}

// Either family; an IPv6 zone id is dropped. Sets `*ipv4`, when given, to
// whether the text was dotted decimal.
bool parse_address(const char* text, size_t length, IpAddress* out, bool* ipv4 = nullptr) {
    if (std::memchr(text, ':', length)) {
        const char* zone = static_cast<const char*>(std::memchr(text, '%', length));
        if (zone) {
            // A "%" must have a zone name after it; "fe80::1%" is refused rather than read as if
            // the sign were not there.
            if (zone + 1 == text + length)
                return false;
            length = static_cast<size_t>(zone - text);
        }
        if (ipv4)
            *ipv4 = false;
        return parse_ipv6(text, length, out->bytes);
    }
    std::memcpy(out->bytes, kMappedPrefix, sizeof kMappedPrefix);
    if (ipv4)
        *ipv4 = true;
    return parse_ipv4(text, length, out->bytes + sizeof kMappedPrefix);
}

bool is_mapped_ipv4(const IpAddress& address) {
    return std::memcmp(address.bytes, kMappedPrefix, sizeof kMappedPrefix) == 0;
}

// Compares the leading `bits` of both, from 0 to 128. With 0 bits any two addresses match.
bool same_prefix(const IpAddress& a, const IpAddress& b, int bits) {
    int whole = bits / 8;
    if (std::memcmp(a.bytes, b.bytes, static_cast<size_t>(whole)) != 0)
        return false;
    int rest = bits % 8;
    if (rest == 0)
        return true;
    uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
    return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

// An address, or a prefix "address/bits", from a "Trusted proxies" entry.
bool parse_entry(const char* text, size_t length, IpAddress* address, int* bits) {
    const char* slash = static_cast<const char*>(std::memchr(text, '/', length));
    size_t address_length = slash ? static_cast<size_t>(slash - text) : length;
    bool ipv4 = false;
    if (!parse_address(text, address_length, address, &ipv4))
        return false;
    int family_bits = ipv4 ? kIpv4Bits : kIpv6Bits;
    unsigned prefix = static_cast<unsigned>(family_bits);
    if (slash && !parse_decimal(slash + 1, length - address_length - 1, prefix, &prefix))
        return false;
    *bits = static_cast<int>(prefix) + (ipv4 ? kMappedPrefixBits : 0);
    return true;
}

// Steps over separators to the next entry of a list; false at its end.
bool next_entry(const char** cursor, const char** entry, size_t* length) {
    // Runs of commas and blanks count as one separator, so empty entries never come out. The entry
    // points into the list and is not terminated; callers must go by `length`.
    const char* p = *cursor;
    while (*p == ',' || is_blank(*p))
        ++p;
    if (*p == '\0')
        return false;
    const char* end = p;
    while (*end != '\0' && *end != ',' && !is_blank(*end))
        ++end;
    *entry = p;
    *length = static_cast<size_t>(end - p);
    *cursor = end;
    return true;
}

// No list means that nobody is trusted. An entry that does not parse matches no address, and the
// entries after it still count.
bool is_trusted(const IpAddress& address, const char* trusted_proxies) {
    if (!trusted_proxies)
        return false;
    const char* cursor = trusted_proxies;
    const char* entry = nullptr;
    size_t length = 0;
    while (next_entry(&cursor, &entry, &length)) {
        IpAddress proxy;
        int bits = 0;
        if (parse_entry(entry, length, &proxy, &bits) && same_prefix(address, proxy, bits))
            return true;
    }
    return false;
}

// RFC 5952: lower case, no leading zeros, the longest run of two or more
// zero groups (the first of equals) written "::".
void format_ipv6_prefix(const IpAddress& address, char* out, size_t capacity) {
    // Only the upper four groups are filled. Hosts that change address within their /64 thus keep
    // one key, and groups 4 to 7 are always a run of zeros.
    uint16_t groups[8] = {};
    for (int k = 0; k < kIpv6KeyGroups; ++k)
        groups[k] = static_cast<uint16_t>(address.bytes[2 * k] << 8 | address.bytes[2 * k + 1]);
    int best_start = -1;
    int best_length = 0;
    for (int k = 0; k < 8;) {
        if (groups[k] != 0) {
            ++k;
            continue;
        }
        int run = k;
        while (k < 8 && groups[k] == 0)
            ++k;
        // Strictly longer, so the first of equal runs stays. Here the run that covers groups 4 to
        // 7 always wins, since an earlier separate run has three groups at most: 2001:db8:0:1
        // gives "2001:db8:0:1::/64".
        if (k - run > best_length && k - run >= 2) {
            best_start = run;
            best_length = k - run;
        }
    }
    size_t n = 0;
    // snprintf returns the length it wanted, not what it wrote, so `n` may pass the capacity;
    // testing it each time keeps `out + n` and the size left valid.
    for (int k = 0; k < 8 && n < capacity;) {
        if (k == best_start) {
            n += static_cast<size_t>(snprintf(out + n, capacity - n, "::"));
            k += best_length;
            continue;
        }
        const char* separator = (k == 0 || k == best_start + best_length) ? "" : ":";
        n += static_cast<size_t>(snprintf(out + n, capacity - n, "%s%x", separator, groups[k]));
        ++k;
    }
    if (n < capacity)
        snprintf(out + n, capacity - n, "/%d", kIpv6KeyGroups * 16);
}

void format_key(const IpAddress& address, char* out, size_t capacity) {
    // Long enough for "ffff:ffff:ffff:ffff::/64" and "255.255.255.255".
    char text[48];
    // Mapped addresses go out as IPv4 in full. Cut to a /64 they would all be "::/64" and every
    // IPv4 client would share one key.
    if (is_mapped_ipv4(address)) {
        const uint8_t* v4 = address.bytes + sizeof kMappedPrefix;
        snprintf(text, sizeof text, "%u.%u.%u.%u", v4[0], v4[1], v4[2], v4[3]);
    } else {
        format_ipv6_prefix(address, text, sizeof text);
    }
    copy_cut(out, capacity, text);
}

void trim_blanks(const char** start, const char** end) {
    while (*start < *end && is_blank(**start))
        ++*start;
    while (*end > *start && is_blank((*end)[-1]))
        --*end;
}

}  // namespace

void client_key(const char* remote_addr, const char* forwarded_for, const char* trusted_proxies, char* out,
                size_t capacity) {
    // Without room for even the terminator nothing may be written.
    if (capacity == 0)
        return;
    if (!remote_addr || !*remote_addr) {
        out[0] = '\0';
        return;
    }
    IpAddress client;
    // An address that cannot be read still serves as a key in its own spelling; the forwarded list
    // is then not looked at.
    if (!parse_address(remote_addr, std::strlen(remote_addr), &client)) {
        copy_cut(out, capacity, remote_addr);
        return;
    }
    // Each trusted proxy appends the address it was reached from, so the
    // hops are believed from the right for as long as a trusted proxy wrote
    // them; everything left of the first stranger is the stranger's word.
    if (is_trusted(client, trusted_proxies) && forwarded_for) {
        // `end` is one past the current hop and moves left. With proxy P trusted and P connecting,
        // the list "X, C, P" is read as P, which is trusted, then C, which is not: C is the client
        // and X is never parsed.
        const char* end = forwarded_for + std::strlen(forwarded_for);
        for (;;) {
            const char* start = end;
            while (start > forwarded_for && start[-1] != ',')
                --start;
            const char* hop_start = start;
            const char* hop_end = end;
            trim_blanks(&hop_start, &hop_end);
            IpAddress hop;
            // An empty or unreadable hop ends the walk, and `client` stays at the last address
            // that was read, which is a trusted proxy.
            if (hop_start == hop_end || !parse_address(hop_start, static_cast<size_t>(hop_end - hop_start), &hop))
                break;
            client = hop;
            // `client` is replaced before this test, so the first stranger is itself the answer.
            // The second half stops at the leftmost hop, where `start - 1` would point before the
            // string.
            if (!is_trusted(client, trusted_proxies) || start == forwarded_for)
                break;
            end = start - 1;
        }
    }
    format_key(client, out, capacity);
}

// An empty list is valid, as it holds no entry to fail. `reason` is written only when the answer
// is false.
bool trusted_proxies_valid(const char* trusted_proxies, char* reason, size_t reason_capacity) {
    const char* cursor = trusted_proxies;
    const char* entry = nullptr;
    size_t length = 0;
    while (next_entry(&cursor, &entry, &length)) {
        IpAddress proxy;
        int bits = 0;
        if (!parse_entry(entry, length, &proxy, &bits)) {
            char shown[kShownEntry + 1];
            copy_shown(shown, sizeof shown, entry, length < kShownEntry ? length : kShownEntry);
            snprintf(reason, reason_capacity, "not an address or prefix: \"%s\"", shown);
            return false;
        }
    }
    return true;
}
