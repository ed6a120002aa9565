#pragma once

#include <cstddef>

#include "common/fail_reason.h"

/// The key that counts a client's submissions, in `out` (cut to `capacity`):
/// - an IPv4 address in dotted decimal ("192.0.2.7"), an IPv4-mapped IPv6
///   address (::ffff:192.0.2.7) counting as its IPv4 address;
/// - for any other IPv6 address, its /64 prefix in the canonical text form
///   ("2001:db8:1:2::/64"): one host commonly holds a whole /64. A zone id
///   ("%eth0") is dropped.
/// The client is `remote_addr` (REMOTE_ADDR), unless it is one of
/// `trusted_proxies`: then the X-Forwarded-For hops in `forwarded_for`
/// (comma-separated, blanks around each dropped) are walked from the right,
/// and the client is the first hop that is not a trusted proxy, or the
/// leftmost hop when every one is. A hop may carry a port ("192.0.2.7:5555",
/// "[2001:db8::1]:443"), which is dropped. A hop that is still not an
/// address ends the walk and is the key itself, as written (cut to fit); an
/// empty hop ends the walk too: the client is then the hop right of it
/// (REMOTE_ADDR when the empty hop is the rightmost).
/// `trusted_proxies` lists addresses or prefixes ("10.0.0.0/8", "fd00::/8"),
/// separated by commas or blanks; null trusts none, and an entry that is
/// neither trusts nothing. An empty or null `remote_addr` gives "", one key
/// that all such requests share. A `remote_addr` that is not an address is
/// used as given, cut to fit.
void client_key(const char* remote_addr, const char* forwarded_for, const char* trusted_proxies, char* out,
                size_t capacity);

/// Whether every entry of a "Trusted proxies" value is an address or a prefix
/// that client_key understands. When one is not, returns false with the
/// reason naming it (shown as log text) in `why`.
bool trusted_proxies_valid(const char* trusted_proxies, FailReason* why);
