/*
 * Remembers which form fields arrived filled in and refuses a submission that lacks a required
 * one. presence_reset must clear the table first, presence_note then records the filled fields,
 * and required_guard looks up the names on the required list. The table holds name hashes alone
 * and is searched by linear probing. Once it has overflowed, each lookup answers yes, so no field
 * is reported missing any more.
 */
#include "guards/required_fields.h"

#include <cstring>

#include "common/log.h"
#include "common/strings.h"

namespace {

const size_t kSlotCount = sizeof(FieldPresence{}.slots) / sizeof(FieldPresence{}.slots[0]);

// FNV-1a, 64 bits; zero marks a free slot, so no name hashes to it.
unsigned long long name_hash(const char* name, size_t length) {
    unsigned long long hash = 14695981039346656037ULL;
    for (size_t i = 0; i < length; ++i) {
        // The cast keeps a byte above 0x7F from being sign-extended, which would change the high
        // bits of the hash too.
        hash ^= static_cast<unsigned char>(name[i]);
        hash *= 1099511628211ULL;
    }
    return hash == 0 ? 1 : hash;
}

bool has_content(const char* value) {
    for (const char* p = value; *p; ++p) {
        if (!is_blank(*p))
            return true;
    }
    return false;
}

bool has_hash(const FieldPresence* presence, unsigned long long hash) {
    if (presence->overflowed)
        return true;
    // Single names are never removed, so a zero slot ends the run and proves the name absent. The
    // search wraps from slot 1023 to slot 0.
    for (size_t i = hash % kSlotCount, probes = 0; probes < kSlotCount; i = (i + 1) % kSlotCount, ++probes) {
        if (presence->slots[i] == hash)
            return true;
        if (presence->slots[i] == 0)
            return false;
    }
    return false;
}

}  // namespace

void presence_reset(FieldPresence* presence) {
    std::memset(presence, 0, sizeof *presence);
}

void presence_note(FieldPresence* presence, const char* name, const char* value) {
    if (!has_content(value) || presence->overflowed)
        return;
    unsigned long long hash = name_hash(name, std::strlen(name));
    for (size_t i = hash % kSlotCount;; i = (i + 1) % kSlotCount) {
        // A field sent twice finds its own hash and takes no second slot.
        if (presence->slots[i] == hash)
            return;
        if (presence->slots[i] == 0) {
            // A table kept below full keeps every search short.
            if (presence->used + 1 >= kSlotCount / 2) {
                // Of the 1024 slots 511 get filled; the next new name sets the flag instead.
                presence->overflowed = true;
                return;
            }
            presence->slots[i] = hash;
            ++presence->used;
            return;
        }
    }
}

bool presence_has(const FieldPresence* presence, const char* name) {
    return has_hash(presence, name_hash(name, std::strlen(name)));
}

// A name that does not fit in `missing` is still counted, so the return value, not the text, tells
// whether something is missing.
size_t required_missing(const char* required, const FieldPresence& presence, char* missing, size_t capacity) {
    size_t count = 0, checked = 0, used = 0;
    if (capacity > 0)
        missing[0] = '\0';
    for (const char* p = required; *p && checked < kMostRequiredFields;) {
        const char* end = std::strchr(p, ',');
        if (!end)
            end = p + std::strlen(p);
        const char* start = p;
        const char* stop = end;
        while (start < stop && is_blank(*start))
            ++start;
        while (stop > start && is_blank(stop[-1]))
            --stop;
        size_t length = static_cast<size_t>(stop - start);
        if (length > 0) {
            ++checked;
            if (!has_hash(&presence, name_hash(start, length))) {
                ++count;
                size_t separator = used > 0 ? 2 : 0;
                // The strict comparison leaves a byte for the terminator: "name, email" takes 4 +
                // 2 + 5 = 11 bytes and needs a capacity of 12.
                if (used + separator + length < capacity) {
                    if (separator)
                        std::memcpy(missing + used, ", ", 2);
                    std::memcpy(missing + used + separator, start, length);
                    used += separator + length;
                    missing[used] = '\0';
                }
            }
        }
        p = *end ? end + 1 : end;
    }
    return count;
}

Verdict required_guard(const char* required, const FieldPresence& presence, char* missing, size_t capacity,
                       FailReason* why) {
    // An empty list returns here with `missing` untouched, so read that buffer only after a
    // refusal.
    if (!required[0] || required_missing(required, presence, missing, capacity) == 0)
        return verdict_pass();
    char shown[128];
    log_quote(shown, sizeof shown, missing);
    fail_reason_format(why, "required fields missing: %s", shown);
    return verdict_refuse(Outcome::MissingFields);
}
