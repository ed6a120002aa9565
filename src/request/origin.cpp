/*
 * Reduces origins to one canonical spelling, so that comparing two of them is a plain string
 * comparison, and builds the request checks on that. An origin is parsed into scheme, host and
 * port, then written out again with a lower-case host, the shortest IPv6 form and no default port.
 * Full URLs are first cut down to their origin. The request and redirect checks normalize both the
 * candidate and each list entry before comparing them. The list of allowed methods has a parser of
 * its own, which shares only the blank test.
 */
#include "request/origin.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/strings.h"

namespace {

// Appends to a fixed buffer and remembers whether anything did not fit.
struct Writer {
    char* out;
    size_t capacity;
    // Stays below the capacity, since the byte at this index holds the terminator.
    size_t used;
    // Once set, later calls to put() write nothing, so a single test after the last one is enough.
    bool overflow;
};

void put(Writer* w, const char* text, size_t length) {
    // The >= keeps a byte for the terminator: with capacity 8 and nothing used, 7 characters fit
    // and 8 do not. The subtraction cannot wrap as long as the capacity is not 0, which
    // origin_normalize rules out first.
    if (w->overflow || length >= w->capacity - w->used) {
        w->overflow = true;
        return;
    }
    std::memcpy(w->out + w->used, text, length);
    w->used += length;
    w->out[w->used] = '\0';
}

void put_lower(Writer* w, const char* text, size_t length) {
    // Remembered so that only the newly added text is folded, not what the buffer already held.
    size_t start = w->used;
    put(w, text, length);
    if (w->overflow)
        return;
    for (size_t i = start; i < w->used; ++i)
        w->out[i] = static_cast<char>(ascii_fold(static_cast<unsigned char>(w->out[i])));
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

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Dotted decimal only, each part 0-255 without leading zeros: the form in
// which a browser serializes an IPv4 host.
bool parse_ipv4(const char* text, size_t length, uint8_t parts[4]) {
    size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= length || text[i] != '.')
                return false;
            ++i;
        }
        size_t start = i;
        unsigned value = 0;
        // Stopping after three digits keeps the value at 999 or less. A fourth digit is left
        // unread and then fails as a missing dot or as text after the last part.
        while (i < length && is_digit(text[i]) && i - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
        }
        size_t digits = i - start;
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0'))
            return false;
        parts[part] = static_cast<uint8_t>(value);
    }
    return i == length;
}

// Eight 16-bit pieces; "::" once at most; an IPv4 address may end it.
bool parse_ipv6(const char* text, size_t length, uint16_t pieces[8]) {
    size_t i = 0;
    int count = 0;
    // Index in `pieces` where "::" stood, or -1 while none has been seen.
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
        while (i < length && i - start < 4 && hex_value(text[i]) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_value(text[i]));
            ++i;
        }
        // The digits just read as hex were the start of a decimal address, so the text is read
        // again from `start`. It must run to the end of the input and needs two free pieces, hence
        // at most six before it.
        if (i < length && text[i] == '.') {
            uint8_t quad[4];
            if (count > 6 || !parse_ipv4(text + start, length - start, quad))
                return false;
            pieces[count++] = static_cast<uint16_t>(quad[0] << 8 | quad[1]);
            pieces[count++] = static_cast<uint16_t>(quad[2] << 8 | quad[3]);
            break;
        }
        if (i == start)
            return false;
        pieces[count++] = static_cast<uint16_t>(value);
        if (i == length)
            break;
        if (text[i] != ':')
            return false;
        ++i;
        // A second colon marks the gap and may end the text, as in "1::". A single colon at the
        // end is refused, as is a second gap.
        if (i < length && text[i] == ':') {
            if (gap >= 0)
                return false;
            gap = count;
            ++i;
        } else if (i == length) {
            return false;
        }
    }
    if (gap < 0)
        return count == 8;
    // With a gap there must be at least one piece left for it to stand for.
    if (count == 8)
        return false;
    // The pieces after the gap move to the end and the space between is zeroed. For "1::2", count
    // is 2 and gap is 1, so one piece moves from index 1 to 7 and indexes 1 to 6 become 0. The
    // ranges can overlap, which is why this is memmove.
    int moved = count - gap;
    std::memmove(pieces + 8 - moved, pieces + gap, static_cast<size_t>(moved) * sizeof pieces[0]);
    for (int k = gap; k < 8 - moved; ++k)
        pieces[k] = 0;
    return true;
}

// The shortest form, as browsers serialize it: lower-case hex without
// leading zeros, the first longest run of two or more zero pieces as "::".
void put_ipv6(Writer* w, const uint16_t pieces[8]) {
    int best_start = -1;
    // Starting at 1 leaves a lone zero piece written as "0"; the strict comparison below keeps the
    // first of two equally long runs.
    int best_length = 1;
    for (int i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        int start = i;
        while (i < 8 && pieces[i] == 0)
            ++i;
        if (i - start > best_length) {
            best_start = start;
            best_length = i - start;
        }
    }
    put(w, "[", 1);
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            // A piece before the run has already written its own colon, so one more completes the
            // "::". Only a run at the very start needs both.
            put(w, i == 0 ? "::" : ":", i == 0 ? 2 : 1);
            // The loop's own increment steps over the last piece of the run.
            i += best_length - 1;
            continue;
        }
        char piece[8];
        int n = snprintf(piece, sizeof piece, i < 7 ? "%x:" : "%x", static_cast<unsigned>(pieces[i]));
        put(w, piece, static_cast<size_t>(n));
    }
    put(w, "]", 1);
}

// A host whose last label is a number is an IPv4 address to a browser, so
// it must be one in dotted decimal or it is no host at all.
bool ends_in_number(const char* host, size_t length) {
    size_t start = length;
    while (start > 0 && host[start - 1] != '.')
        --start;
    const char* label = host + start;
    size_t label_length = length - start;
    // A label such as "0x1f" counts as a number, and so does a bare "0x". The caller then requires
    // dotted decimal, which refuses both.
    if (label_length >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
        for (size_t i = 2; i < label_length; ++i) {
            if (hex_value(label[i]) < 0)
                return false;
        }
        return true;
    }
    for (size_t i = 0; i < label_length; ++i) {
        if (!is_digit(label[i]))
            return false;
    }
    return label_length > 0;
}

// Adds two rules to is_domain_name: no dot at the end and no two dots in a row.
bool is_host_name(const char* host, size_t length) {
    if (!is_domain_name(host, length) || host[length - 1] == '.')
        return false;
    for (size_t i = 1; i < length; ++i) {
        if (host[i] == '.' && host[i - 1] == '.')
            return false;
    }
    return true;
}

// Matches "http://" or "https://" in any case; returns the prefix length, 0
// for anything else. Sets `https`.
size_t scheme_prefix(const char* text, size_t length, bool* https) {
    if (length >= 7 && same_ascii_nocase(text, 7, "http://", 7)) {
        *https = false;
        return 7;
    }
    if (length >= 8 && same_ascii_nocase(text, 8, "https://", 8)) {
        *https = true;
        return 8;
    }
    // `https` is not set on this path, so callers must test for 0 before reading it.
    return 0;
}

// Reads ":PORT" at `text`, 1-5 digits worth 1-65535.
bool parse_port(const char* text, size_t length, unsigned* port) {
    // The length includes the colon, so at most five digits are read and the value cannot
    // overflow. Leading zeros are accepted: ":00080" is port 80.
    if (length < 2 || length > 6 || text[0] != ':')
        return false;
    unsigned value = 0;
    for (size_t i = 1; i < length; ++i) {
        if (!is_digit(text[i]))
            return false;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    if (value == 0 || value > 65535)
        return false;
    *port = value;
    return true;
}

// Calls `visit` on each entry of a list separated by commas or blanks, until
// it returns true; returns whether one did.
template <typename Visit>
bool any_entry(const char* list, Visit visit) {
    const char* p = list;
    for (;;) {
        while (*p == ',' || is_blank(*p))
            ++p;
        if (*p == '\0')
            return false;
        const char* start = p;
        while (*p && *p != ',' && !is_blank(*p))
            ++p;
        if (visit(start, static_cast<size_t>(p - start)))
            return true;
    }
}

bool list_has(const char* list, const char* origin) {
    return any_entry(list, [origin](const char* entry, size_t length) {
        char normalized[kOriginCapacity];
        return origin_normalize(entry, length, normalized, sizeof normalized) && std::strcmp(normalized, origin) == 0;
    });
}

}  // namespace

// The text need not be terminated, as `length` bounds it. When it returns false and the capacity
// is not 0, `out` is an empty string.
bool origin_normalize(const char* text, size_t length, char* out, size_t capacity) {
    if (capacity == 0)
        return false;
    out[0] = '\0';
    bool https;
    size_t prefix = scheme_prefix(text, length, &https);
    if (prefix == 0)
        return false;
    const char* host = text + prefix;
    const char* end = text + length;
    const char* host_end;
    uint16_t pieces[8];
    bool ipv6 = host < end && *host == '[';
    if (ipv6) {
        const char* close = static_cast<const char*>(std::memchr(host, ']', static_cast<size_t>(end - host)));
        if (!close || !parse_ipv6(host + 1, static_cast<size_t>(close - host - 1), pieces))
            return false;
        host_end = close + 1;
    } else {
        host_end = host;
        while (host_end < end && *host_end != ':')
            ++host_end;
        size_t host_length = static_cast<size_t>(host_end - host);
        uint8_t quad[4];
        if (!is_host_name(host, host_length) ||
            (ends_in_number(host, host_length) && !parse_ipv4(host, host_length, quad)))
            return false;
    }
    unsigned port = https ? 443 : 80;
    // Whatever follows the host must be a port in full, so an origin with anything after the port
    // is refused.
    if (host_end < end && !parse_port(host_end, static_cast<size_t>(end - host_end), &port))
        return false;

    Writer w = {out, capacity, 0, false};
    put(&w, https ? "https://" : "http://", https ? 8 : 7);
    if (ipv6)
        put_ipv6(&w, pieces);
    else
        put_lower(&w, host, static_cast<size_t>(host_end - host));
    if (port != (https ? 443u : 80u)) {
        char port_text[8];
        int n = snprintf(port_text, sizeof port_text, ":%u", port);
        put(&w, port_text, static_cast<size_t>(n));
    }
    // A cut origin could equal a different, shorter one, so it is cleared instead of returned.
    if (w.overflow) {
        out[0] = '\0';
        return false;
    }
    return true;
}

bool origin_of_url(const char* url, char* out, size_t capacity) {
    if (capacity > 0)
        out[0] = '\0';
    size_t length = std::strlen(url);
    bool https;
    size_t prefix = scheme_prefix(url, length, &https);
    if (prefix == 0)
        return false;
    size_t end = prefix + std::strcspn(url + prefix, "/?#");
    // A URL with user information before its host is refused. An "@" further on, in the path or
    // query, is outside the range searched.
    if (std::memchr(url + prefix, '@', end - prefix))
        return false;
    return origin_normalize(url, end, out, capacity);
}

// Stops at the first bad entry and names it in `reason`, which is written only when the result is
// false. A list of nothing but separators fails as well.
bool allowed_origins_valid(const char* list, char* reason, size_t reason_capacity) {
    bool any = false;
    bool bad = any_entry(list, [&](const char* entry, size_t length) {
        any = true;
        char normalized[kOriginCapacity];
        if (origin_normalize(entry, length, normalized, sizeof normalized))
            return false;
        char shown[80];
        copy_shown(shown, sizeof shown, entry, length);
        snprintf(reason, reason_capacity, "Allowed origins: \"%s\" is not an origin scheme://host[:port]", shown);
        return true;
    });
    if (bad)
        return false;
    if (!any) {
        snprintf(reason, reason_capacity, "Allowed origins lists no origin");
        return false;
    }
    return true;
}

OriginVerdict origin_check(const char* allowed_list, const char* origin_header, const char* referer, char* cors_origin,
                           size_t cors_origin_capacity) {
    if (cors_origin_capacity > 0)
        cors_origin[0] = '\0';
    // Without a list there is no restriction. An empty list is different: it matches no origin, so
    // a request with either header gets NotListed.
    if (!allowed_list)
        return OriginVerdict::Pass;
    char origin[kOriginCapacity];
    if (origin_header) {
        // When the Origin header is present it decides alone, and the Referer is not consulted.
        // The value "null" has no scheme and so ends as NotListed.
        if (!origin_normalize(origin_header, std::strlen(origin_header), origin, sizeof origin) ||
            !list_has(allowed_list, origin))
            return OriginVerdict::NotListed;
        // The header goes back as it was sent, not normalized, because a browser compares the
        // allowed origin with its own spelling exactly.
        copy_whole(cors_origin, cors_origin_capacity, origin_header);
        return OriginVerdict::Listed;
    }
    // A request that carries neither header passes even though a list is set.
    if (!referer)
        return OriginVerdict::Pass;
    if (!origin_of_url(referer, origin, sizeof origin) || !list_has(allowed_list, origin))
        return OriginVerdict::NotListed;
    return OriginVerdict::Listed;
}

bool redirect_allowed(const char* url, const char* allowed_list) {
    if (!url || url[0] == '\0')
        return false;
    // Nothing that could end the Location line or that a browser reads as
    // "/" (it takes "\" for one in http URLs, so "/\evil" leaves the site).
    for (const char* p = url; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x21 || c > 0x7E || c == '\\')
            return false;
    }
    // "//host" is a URL of another site, not a path.
    if (url[0] == '/')
        return url[1] != '/';
    // What remains must be an absolute http or https URL with a listed origin. A relative path
    // without a leading slash, such as "thanks.html", has no scheme and is refused.
    char origin[kOriginCapacity];
    return allowed_list && origin_of_url(url, origin, sizeof origin) && list_has(allowed_list, origin);
}

bool parse_allowed_methods(const char* value, MethodRule* out) {
    if (!value)
        return false;
    bool get = false;
    bool post = false;
    for (const char* p = value;;) {
        const char* comma = std::strchr(p, ',');
        const char* end = comma ? comma : p + std::strlen(p);
        const char* start = p;
        while (start < end && is_blank(*start))
            ++start;
        while (end > start && is_blank(end[-1]))
            --end;
        size_t length = static_cast<size_t>(end - start);
        bool* seen = nullptr;
        if (same_ascii_nocase(start, length, "GET", 3))
            seen = &get;
        else if (same_ascii_nocase(start, length, "POST", 4))
            seen = &post;
        // Fails on an unknown method, a repeated one and an empty entry, so "POST," and
        // "GET,,POST" are both refused.
        if (!seen || *seen)
            return false;
        *seen = true;
        if (!comma)
            break;
        p = comma + 1;
    }
    // POST is required: "GET" alone is refused, and `out` keeps its earlier value as on every
    // failure.
    if (!post)
        return false;
    *out = get ? MethodRule::GetAndPost : MethodRule::PostOnly;
    return true;
}
