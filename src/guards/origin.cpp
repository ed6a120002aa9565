/*
 * Judges which site a request comes from and where a redirect may lead, by bringing origins to one
 * normalized text and comparing that. origin_judge reads the request's headers, has origin_check
 * decide, and fills an OriginJudgement that origin_guard turns into a verdict. redirect_allowed
 * tests a target URL against a list of the same form. Both paths end in list_has, which normalizes
 * the list's entries as it goes. The caller zeroes the OriginJudgement first, since origin_judge
 * leaves fields untouched on some paths.
 */
#include "guards/origin.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/env.h"
#include "common/ip_address.h"
#include "common/log.h"
#include "common/strings.h"

namespace {

// Appends to a fixed buffer and remembers whether anything did not fit.
struct Writer {
    char* out;
    size_t capacity;
    size_t used;
    bool overflow;
};

void put(Writer* w, const char* text, size_t length) {
    // One byte is kept for the terminator: with 10 bytes of room, 9 fit and 10 overflow. `used`
    // stays below `capacity`, so the subtraction cannot wrap as long as the capacity is not 0.
    // After one overflow every later piece is dropped too, so the text never has a gap in its
    // middle.
    if (w->overflow || length >= w->capacity - w->used) {
        w->overflow = true;
        return;
    }
    std::memcpy(w->out + w->used, text, length);
    w->used += length;
    w->out[w->used] = '\0';
}

void put_lower(Writer* w, const char* text, size_t length) {
    size_t start = w->used;
    put(w, text, length);
    if (w->overflow)
        return;
    for (size_t i = start; i < w->used; ++i)
        w->out[i] = static_cast<char>(ascii_fold(static_cast<unsigned char>(w->out[i])));
}

void put_ipv6(Writer* w, const uint8_t address[16]) {
    char text[48];
    put(w, "[", 1);
    // The arguments are evaluated before put runs, so `text` is already filled when it is copied.
    put(w, text, ipv6_format(address, text, sizeof text));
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
    // A hexadecimal label counts as a number too, a bare "0x" included. Such a host is then
    // refused by ipv4_parse, which wants dotted decimal.
    if (label_length >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
        for (size_t i = 2; i < label_length; ++i) {
            if (hex_digit_value(label[i]) < 0)
                return false;
        }
        return true;
    }
    for (size_t i = 0; i < label_length; ++i) {
        if (!is_ascii_digit(label[i]))
            return false;
    }
    return label_length > 0;
}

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
    return 0;
}

// Reads ":PORT" at `text`, 1-5 digits worth 1-65535.
bool parse_port(const char* text, size_t length, unsigned* port) {
    // The length counts the colon, so a lone ":" is refused and at most five digits get through.
    // Their largest value, 99999, cannot overflow `value` before the range check. Leading zeros
    // are accepted: ":00080" is port 80.
    if (length < 2 || length > 6 || text[0] != ':')
        return false;
    unsigned value = 0;
    for (size_t i = 1; i < length; ++i) {
        if (!is_ascii_digit(text[i]))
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
    const char* entry;
    size_t length;
    for (const char* cursor = list; next_list_entry(&cursor, &entry, &length);) {
        if (visit(entry, length))
            return true;
    }
    return false;
}

// `origin` must already be normalized, as only the entries are normalized here. An entry that
// fails to normalize is skipped and the search goes on.
bool list_has(const char* list, const char* origin) {
    return any_entry(list, [origin](const char* entry, size_t length) {
        char normalized[kOriginCapacity];
        return origin_normalize(entry, length, normalized, sizeof normalized) && std::strcmp(normalized, origin) == 0;
    });
}

}  // namespace

bool origin_normalize(const char* text, size_t length, char* out, size_t capacity) {
    if (capacity == 0)
        return false;
    // From here on each failure leaves "" in `out`, so a caller that ignores the result does not
    // read stale text.
    out[0] = '\0';
    bool https;
    size_t prefix = scheme_prefix(text, length, &https);
    if (prefix == 0)
        return false;
    const char* host = text + prefix;
    const char* end = text + length;
    const char* host_end;
    uint8_t address[16];
    // The bracket is looked for first, because the colons inside an IPv6 address would otherwise
    // be taken for the start of a port.
    bool ipv6 = host < end && *host == '[';
    if (ipv6) {
        const char* close = static_cast<const char*>(std::memchr(host, ']', static_cast<size_t>(end - host)));
        if (!close || !ipv6_parse(host + 1, static_cast<size_t>(close - host - 1), address))
            return false;
        host_end = close + 1;
    } else {
        // The host runs to the first colon or the end. A path is not split off, so its "/" falls
        // into the host or the port and makes that part invalid.
        host_end = host;
        while (host_end < end && *host_end != ':')
            ++host_end;
        size_t host_length = static_cast<size_t>(host_end - host);
        uint8_t quad[4];
        if (!is_host_name(host, host_length) ||
            (ends_in_number(host, host_length) && !ipv4_parse(host, host_length, quad)))
            return false;
    }
    // Starts as the scheme's default, which stands when no port follows. Anything left after the
    // host must be a whole port: "[::1]x" fails because "x" is not a colon.
    unsigned port = https ? 443 : 80;
    if (host_end < end && !parse_port(host_end, static_cast<size_t>(end - host_end), &port))
        return false;

    Writer w = {out, capacity, 0, false};
    put(&w, https ? "https://" : "http://", https ? 8 : 7);
    if (ipv6)
        put_ipv6(&w, address);
    else
        put_lower(&w, host, static_cast<size_t>(host_end - host));
    if (port != (https ? 443u : 80u)) {
        char port_text[8];
        int n = snprintf(port_text, sizeof port_text, ":%u", port);
        put(&w, port_text, static_cast<size_t>(n));
    }
    // A cut origin could equal another, shorter one, so the partial text is wiped.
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
    if (std::memchr(url + prefix, '@', end - prefix))
        return false;
    return origin_normalize(url, end, out, capacity);
}

bool allowed_origins_valid(const char* list, FailReason* why) {
    bool any = false;
    // The visitor returns true to stop, so true here means a bad entry and the reason names the
    // first one. `any` is set before the test, which tells a list of nothing but separators from
    // one whose entries are all good.
    bool bad = any_entry(list, [&](const char* entry, size_t length) {
        any = true;
        char normalized[kOriginCapacity];
        if (origin_normalize(entry, length, normalized, sizeof normalized))
            return false;
        char shown[80];
        copy_shown(shown, sizeof shown, entry, length);
        fail_reason_format(why, "Allowed origins: \"%s\" is not an origin scheme://host[:port]", shown);
        return true;
    });
    if (bad)
        return false;
    if (!any) {
        fail_reason_format(why, "Allowed origins lists no origin");
        return false;
    }
    return true;
}

OriginVerdict origin_check(const char* allowed_list, const char* origin_header, const char* referer, char* cors_origin,
                           size_t cors_origin_capacity) {
    if (cors_origin_capacity > 0)
        cors_origin[0] = '\0';
    if (!allowed_list)
        return OriginVerdict::Pass;
    char origin[kOriginCapacity];
    if (origin_header) {
        // An Origin header that is present is final: when it fails, a listed Referer does not make
        // up for it. An empty header counts as present and fails to normalize.
        if (!origin_normalize(origin_header, std::strlen(origin_header), origin, sizeof origin) ||
            !list_has(allowed_list, origin))
            return OriginVerdict::NotListed;
        copy_whole(cors_origin, cors_origin_capacity, origin_header);
        return OriginVerdict::Listed;
    }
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
    // A relative target such as "thanks.html" also arrives here and is refused, as it has no
    // scheme. The null test comes first because list_has walks the list without checking it.
    char origin[kOriginCapacity];
    return allowed_list && origin_of_url(url, origin, sizeof origin) && list_has(allowed_list, origin);
}

void origin_judge(const char* allowed_list, bool is_get, OriginJudgement* out) {
    if (!allowed_list)
        return;
    char origin[1024], referer[1024];
    long origin_length = env_get("HTTP_ORIGIN", origin, sizeof origin);
    long referer_length = env_get("HTTP_REFERER", referer, sizeof referer);
    bool have_origin = origin_length >= 0;
    // An empty Referer counts as absent, but an empty Origin does not: its length 0 makes
    // `have_origin` true, and origin_check then refuses it.
    if (is_get && !have_origin && referer_length <= 0) {
        out->refused = true;
        out->unnamed = true;
        return;
    }
    // Only the header that decides is held to the length limit: an overlong Referer beside a
    // usable Origin changes nothing.
    long deciding = have_origin ? origin_length : referer_length;
    // The length is tested first, so origin_check never sees the cut text of a deciding header. At
    // 1024 bytes the terminator no longer fits.
    out->refused = deciding >= static_cast<long>(sizeof origin) ||
                   origin_check(allowed_list, have_origin ? origin : nullptr, referer_length > 0 ? referer : nullptr,
                                out->cors_origin, sizeof out->cors_origin) == OriginVerdict::NotListed;
    if (out->refused) {
        out->cors_origin[0] = '\0';
        log_quote(out->shown, sizeof out->shown, have_origin ? origin : referer);
    }
}

Verdict origin_guard(const OriginJudgement& judgement, FailReason* why) {
    if (!judgement.refused)
        return verdict_pass();
    // `unnamed` must be tested before `shown` is used, because origin_judge writes no `shown` for
    // a GET that names no origin.
    if (judgement.unnamed)
        fail_reason_format(why, "a GET with neither Origin nor Referer, while Allowed origins is set");
    else
        fail_reason_format(why, "origin of %s not in Allowed origins", judgement.shown);
    return verdict_refuse(Outcome::Refused);
}
