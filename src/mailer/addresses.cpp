/*
 * Decides which recipients may get mail and which visitor address may be named to the mailer.
 * recipients_allowed cuts the list at commas, trims each entry, checks its form and only then
 * compares it with the administrator's list; the first bad entry refuses the whole list.
 * recipients.cpp borrows the same check to recognise alias names and well-formed addresses, so a
 * change to the rules here also changes which aliases can be used.
 */
#include "mailer/addresses.h"

#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/strings.h"

namespace {

// Letters, digits and . _ - +, starting with a letter or digit: nothing a
// mail system reads as routing (@ % ! quotes) and nothing an option parser
// takes for a flag.
bool is_local_name(Span s) {
    if (s.length == 0 || !is_ascii_alnum(s.start[0]))
        return false;
    for (size_t i = 0; i < s.length; ++i) {
        char c = s.start[i];
        if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != '-' && c != '+')
            return false;
    }
    return true;
}

bool same_bytes(Span a, Span b) {
    return a.length == b.length && std::memcmp(a.start, b.start, a.length) == 0;
}

bool same_nocase(Span a, Span b) {
    return same_ascii_nocase(a.start, a.length, b.start, b.length);
}

Span trim(const char* start, const char* end) {
    trim_white(&start, &end);
    return {start, static_cast<size_t>(end - start)};
}

// Splits an address at its only "@"; false when it holds none or several.
bool split_address(Span address, Span* local, Span* domain) {
    const char* at = static_cast<const char*>(std::memchr(address.start, '@', address.length));
    if (!at)
        return false;
    size_t local_length = static_cast<size_t>(at - address.start);
    *local = {address.start, local_length};
    *domain = {at + 1, address.length - local_length - 1};
    // A second "@" fails here, after `local` and `domain` have been set: use them only when this
    // returns true.
    return std::memchr(domain->start, '@', domain->length) == nullptr;
}

bool entry_allows(Span entry, Span address) {
    Span local, domain;
    bool full = split_address(address, &local, &domain);
    if (!full)
        return same_bytes(entry, address);
    if (entry.length > 0 && entry.start[0] == '@')
        return same_nocase({entry.start + 1, entry.length - 1}, domain);
    Span entry_local, entry_domain;
    return split_address(entry, &entry_local, &entry_domain) && same_bytes(entry_local, local) &&
           same_nocase(entry_domain, domain);
}

bool listed(const char* allowed, Span address) {
    const char* entry;
    size_t length;
    for (const char* cursor = allowed; next_list_entry(&cursor, &entry, &length);) {
        if (entry_allows({entry, length}, address))
            return true;
    }
    return false;
}

// An address with two "@" fails the split and is then refused as a local name, which may not hold
// "@".
bool address_well_formed(Span address) {
    Span local, domain;
    if (!split_address(address, &local, &domain))
        return is_local_name(address);
    return is_local_name(local) && is_domain_name(domain.start, domain.length);
}

void refuse(FailReason* why, const char* problem, Span address) {
    // The log line must stay one line whatever the visitor typed.
    char shown[kQuotedCapacity];
    log_quote_bytes(shown, sizeof shown, address.start, address.length);
    fail_reason_format(why, "recipient %s %s", shown, problem);
}

}  // namespace

// An empty `mailto` passes, but an empty entry does not: "a,,b" is refused at its second entry.
// `why` may be null, as recipients.cpp passes it, so hand it on without reading it.
bool recipients_allowed(const char* mailto, const char* allowed, FailReason* why) {
    if (*mailto == '\0')
        return true;
    for (const char* p = mailto;;) {
        const char* comma = std::strchr(p, ',');
        const char* end = comma ? comma : p + std::strlen(p);
        Span address = trim(p, end);
        if (!address_well_formed(address)) {
            refuse(why, "is not a plain address", address);
            return false;
        }
        // The form was checked above, so an address without "@" is known to be a local name here.
        bool ok = allowed ? listed(allowed, address) : !std::memchr(address.start, '@', address.length);
        if (!ok) {
            refuse(why,
                   allowed ? "is not in Allowed recipients" : "is not a local name and no Allowed recipients are set",
                   address);
            return false;
        }
        if (!comma)
            return true;
        p = comma + 1;
    }
}

bool sender_is_plain_address(const char* sender) {
    // The mailer gets the sender as an argument of its own, where a leading "-" could be read as
    // an option.
    if (sender[0] == '-')
        return false;
    const char* at = nullptr;
    for (const char* p = sender; *p; ++p) {
        // As a signed char, a byte above 0x7F would be negative and fail the test for control
        // characters below.
        unsigned char c = static_cast<unsigned char>(*p);
        if (c <= ' ' || c == 0x7F || std::strchr(",<>\"'", c))
            return false;
        if (c == '@') {
            if (at)
                return false;
            at = p;
        }
    }
    // Both sides of the "@" must hold something: "@b", "a@" and the empty string all fail.
    return at && at != sender && at[1] != '\0';
}
