#pragma once

#include <cstddef>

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
/// origin_normalize takes. On false `reason` says which entry failed.
bool allowed_origins_valid(const char* list, char* reason, size_t reason_capacity);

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

enum class MethodRule { GetAndPost, PostOnly };

/// Parses "Allowed methods": "GET, POST" or "POST", in any case and order,
/// with blanks around the names. Returns false for anything else, a null
/// value included; the caller then keeps the strict PostOnly.
bool parse_allowed_methods(const char* value, MethodRule* out);
