#pragma once

#include <cstddef>

#include "common/fail_reason.h"
#include "guards/verdict.h"

/// Room for any normalized origin with its terminator: "https://", a host of
/// at most 253 bytes and ":65535".
constexpr size_t kOriginCapacity = 272;

/// Normalizes the `length` bytes of `text` as an origin, scheme://host[:port]:
/// the scheme http or https in any case; the host a domain name (letters,
/// digits, "-" and non-empty labels joined by "."), an IPv4 address in
/// dotted decimal, or an IPv6 address in brackets; the port 1-65535.
/// Writes the scheme and host in lower case, an IPv6 address in its shortest
/// form, and the port only when it is not the scheme's default (80, 443).
/// Returns false, writing nothing useful, for anything else: "null", a path
/// (a trailing "/" included), userinfo, a query, a fragment, blanks, a host
/// that ends in a number but is no dotted-decimal IPv4 address, or a result
/// that does not fit in `capacity`.
bool origin_normalize(const char* text, size_t length, char* out, size_t capacity);

/// Writes the normalized origin of the absolute http or https URL `url`, as
/// a Referer names it: scheme://host[:port] up to the first "/", "?" or "#"
/// after "//". Returns false when the URL is not http or https, holds
/// userinfo, or its origin does not normalize.
bool origin_of_url(const char* url, char* out, size_t capacity);

/// Whether `list` is a usable value of "Allowed origins": at least one
/// origin, the origins separated by commas or blanks, each one that
/// origin_normalize takes. On false `why` says which entry failed.
bool allowed_origins_valid(const char* list, FailReason* why);

enum class OriginVerdict {
    Pass,       ///< No list is set, or the request names no origin.
    Listed,     ///< The request's origin is in the list.
    NotListed,  ///< The request names an origin that is not in the list.
};

/// Judges a request by "Allowed origins". `allowed_list` is the setting, or
/// null when it is not set (then always Pass); entries that do not normalize
/// match nothing, so "" lists no origin. `origin_header` is HTTP_ORIGIN and
/// `referer` HTTP_REFERER, each null when absent. A present Origin header
/// decides, even "null", which is never listed; without it the Referer's
/// origin decides, and a Referer without a usable origin is NotListed;
/// without either, Pass.
/// On Listed by the Origin header, `cors_origin` receives the header's value
/// as sent: a browser compares Access-Control-Allow-Origin with its own
/// serialization byte for byte, and the value has passed origin_normalize,
/// so it holds only scheme, host and port characters. Otherwise, including
/// Listed by the Referer (a request without Origin is no CORS request),
/// `cors_origin` is left empty.
OriginVerdict origin_check(const char* allowed_list, const char* origin_header, const char* referer, char* cors_origin,
                           size_t cors_origin_capacity);

/// Whether `url` may be sent as the Location of a redirect after a
/// submission: a path on this site, starting with exactly one "/", or an
/// absolute http or https URL whose origin is in `allowed_list` (compared
/// after normalizing both). Refused: a null or empty value, any byte outside
/// 0x21-0x7E, any "\", a leading "//", userinfo. A null or empty list admits
/// only paths on this site.
bool redirect_allowed(const char* url, const char* allowed_list);

/// What "Allowed origins" says of the page that sent the request: judged
/// once, for the mail and for the CORS lines of every answer alike.
struct OriginJudgement {
    /// The page is on no listed origin: the submission is not mailed.
    bool refused;
    /// Refused because a GET named no origin at all.
    bool unnamed;
    /// When refused, the Origin or Referer that decided, quoted for the log.
    char shown[128];
    /// The request's Origin when it is listed: every answer's CORS lines
    /// carry it, so that the page's script may read the answer. Empty
    /// otherwise: an origin that is not listed cannot read it.
    char cors_origin[kOriginCapacity];
};

/// Judges the request's HTTP_ORIGIN, else its HTTP_REFERER, by origin_check
/// against `allowed_list` (null: origins are not checked, and `out` stays
/// as it was, zeroed). A header too long to read whole names no listed
/// origin: its cut text might. A request with neither passes, but for a GET
/// (`is_get`): a cross-site image or link with no referrer sends neither,
/// while every browser's POST names its origin.
void origin_judge(const char* allowed_list, bool is_get, OriginJudgement* out);

/// Refuses (Refused) a submission from a page that origin_judge found on no
/// listed origin.
Verdict origin_guard(const OriginJudgement& judgement, FailReason* why);
