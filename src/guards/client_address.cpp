#include "guards/client_address.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/ip_address.h"
#include "common/strings.h"

namespace {

// Every address is held as IPv6; an IPv4 address as its mapped form
// ::ffff:a.b.c.d, so that the two spellings of one client compare equal.
struct IpAddress {
    uint8_t bytes[16];
};

const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
const int kMappedPrefixBits = 96;
const int kIpv6Bits = 128;
const int kIpv4Bits = 32;
// Whatever a host is given, it is given a /64 at least.
const int kIpv6KeyGroups = 4;
const size_t kShownEntry = 80;

// Decimal without a sign or a leading zero, at most `max`.
bool parse_decimal(const char* text, size_t length, unsigned max, unsigned* out) {
    if (length == 0 || length > 3 || (length > 1 && text[0] == '0'))
        return false;
    unsigned value = 0;
    for (size_t i = 0; i < length; ++i) {
        if (!is_ascii_digit(text[i]))
            return false;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    if (value > max)
        return false;
    *out = value;
    return true;
}

// Either family; an IPv6 zone id is dropped. Sets `*ipv4`, when given, to
// whether the text was dotted decimal.
bool parse_address(const char* text, size_t length, IpAddress* out, bool* ipv4 = nullptr) {
    if (std::memchr(text, ':', length)) {
        const char* zone = static_cast<const char*>(std::memchr(text, '%', length));
        if (zone) {
            if (zone + 1 == text + length)
                return false;
            length = static_cast<size_t>(zone - text);
        }
        if (ipv4)
            *ipv4 = false;
        return ipv6_parse(text, length, out->bytes);
    }
    std::memcpy(out->bytes, kMappedPrefix, sizeof kMappedPrefix);
    if (ipv4)
        *ipv4 = true;
    return ipv4_parse(text, length, out->bytes + sizeof kMappedPrefix);
}

bool parse_port(const char* text, size_t length) {
    if (length == 0 || length > 5)
        return false;
    unsigned long value = 0;
    for (size_t i = 0; i < length; ++i) {
        if (!is_ascii_digit(text[i]))
            return false;
        value = value * 10 + static_cast<unsigned long>(text[i] - '0');
    }
    return value <= 65535;
}

// A hop as proxies write it: an address, or one with the port it was
// reached from ("192.0.2.7:5555", "[2001:db8::1]:443"; an IPv6 address takes
// a port only in brackets, where it may also stand alone).
bool parse_hop(const char* text, size_t length, IpAddress* out) {
    if (parse_address(text, length, out))
        return true;
    const char* end = text + length;
    const char* address = text;
    const char* address_end = nullptr;
    if (length > 0 && text[0] == '[') {
        address = text + 1;
        address_end = static_cast<const char*>(std::memchr(address, ']', length - 1));
        if (address_end == nullptr)
            return false;
        if (address_end + 1 == end)
            return parse_address(address, static_cast<size_t>(address_end - address), out);
        if (address_end[1] != ':')
            return false;
        return parse_port(address_end + 2, static_cast<size_t>(end - address_end - 2)) &&
               parse_address(address, static_cast<size_t>(address_end - address), out);
    }
    address_end = static_cast<const char*>(std::memchr(text, ':', length));
    if (address_end == nullptr || std::memchr(address_end + 1, ':', static_cast<size_t>(end - address_end - 1)))
        return false;
    return parse_port(address_end + 1, static_cast<size_t>(end - address_end - 1)) &&
           parse_address(address, static_cast<size_t>(address_end - address), out);
}

bool is_mapped_ipv4(const IpAddress& address) {
    return std::memcmp(address.bytes, kMappedPrefix, sizeof kMappedPrefix) == 0;
}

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

bool is_trusted(const IpAddress& address, const char* trusted_proxies) {
    if (!trusted_proxies)
        return false;
    const char* cursor = trusted_proxies;
    const char* entry = nullptr;
    size_t length = 0;
    while (next_list_entry(&cursor, &entry, &length)) {
        IpAddress proxy;
        int bits = 0;
        if (parse_entry(entry, length, &proxy, &bits) && same_prefix(address, proxy, bits))
            return true;
    }
    return false;
}

// The /64 that an IPv6 client is keyed by, in RFC 5952 text.
void format_ipv6_prefix(const IpAddress& address, char* out, size_t capacity) {
    uint8_t prefix[16] = {};
    std::memcpy(prefix, address.bytes, kIpv6KeyGroups * 2);
    size_t n = ipv6_format(prefix, out, capacity);
    if (n + 1 < capacity)
        TextBuilder(out + n, capacity - n).add('/').add_number(kIpv6KeyGroups * 16);
}

void format_key(const IpAddress& address, char* out, size_t capacity) {
    // Long enough for "ffff:ffff:ffff:ffff::/64" and "255.255.255.255".
    char text[48];
    if (is_mapped_ipv4(address)) {
        const uint8_t* v4 = address.bytes + sizeof kMappedPrefix;
        TextBuilder(text, sizeof text)
            .add_number(v4[0])
            .add('.')
            .add_number(v4[1])
            .add('.')
            .add_number(v4[2])
            .add('.')
            .add_number(v4[3]);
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
    if (capacity == 0)
        return;
    if (!remote_addr || !*remote_addr) {
        out[0] = '\0';
        return;
    }
    IpAddress client;
    if (!parse_address(remote_addr, std::strlen(remote_addr), &client)) {
        copy_cut(out, capacity, remote_addr);
        return;
    }
    // Each trusted proxy appends the address it was reached from, so the
    // hops are believed from the right for as long as a trusted proxy wrote
    // them; everything left of the first stranger is the stranger's word.
    if (is_trusted(client, trusted_proxies) && forwarded_for) {
        const char* end = forwarded_for + std::strlen(forwarded_for);
        for (;;) {
            const char* start = end;
            while (start > forwarded_for && start[-1] != ',')
                --start;
            const char* hop_start = start;
            const char* hop_end = end;
            trim_blanks(&hop_start, &hop_end);
            if (hop_start == hop_end)
                break;
            IpAddress hop;
            size_t hop_length = static_cast<size_t>(hop_end - hop_start);
            if (!parse_hop(hop_start, hop_length, &hop)) {
                // The proxy that wrote it names this client so, and no
                // other: its own address would put every such client in
                // one count.
                size_t kept = hop_length < capacity ? hop_length : capacity - 1;
                std::memcpy(out, hop_start, kept);
                out[kept] = '\0';
                return;
            }
            client = hop;
            if (!is_trusted(client, trusted_proxies) || start == forwarded_for)
                break;
            end = start - 1;
        }
    }
    format_key(client, out, capacity);
}

bool trusted_proxies_valid(const char* trusted_proxies, FailReason* why) {
    const char* cursor = trusted_proxies;
    const char* entry = nullptr;
    size_t length = 0;
    while (next_list_entry(&cursor, &entry, &length)) {
        IpAddress proxy;
        int bits = 0;
        if (!parse_entry(entry, length, &proxy, &bits)) {
            char shown[kShownEntry + 1];
            copy_shown(shown, sizeof shown, entry, length < kShownEntry ? length : kShownEntry);
            fail_reason_format(why, "not an address or prefix: \"%s\"", shown);
            return false;
        }
    }
    return true;
}
