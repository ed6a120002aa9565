#include "mailer/recipients.h"

#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/strings.h"
#include "mailer/addresses.h"

namespace {

Span trim(const char* start, const char* end) {
    trim_white(&start, &end);
    return {start, static_cast<size_t>(end - start)};
}

// Calls `visit` on each comma-separated entry of `list` as it stands and
// stops at the first that returns false; returns whether none did.
template <typename Visit>
bool each_entry(const char* list, Visit visit) {
    for (const char* p = list;;) {
        const char* comma = std::strchr(p, ',');
        const char* end = comma ? comma : p + std::strlen(p);
        if (!visit(Span{p, static_cast<size_t>(end - p)}))
            return false;
        if (!comma)
            return true;
        p = comma + 1;
    }
}

// A list being built in a fixed buffer; `overflow` once something did not fit.
struct ListWriter {
    char* out;
    size_t capacity;
    size_t used;
    size_t entries;
    bool overflow;
};

void add_entry(ListWriter* w, Span entry) {
    size_t separator = w->entries > 0 ? 1 : 0;
    ++w->entries;
    if (w->overflow || separator + entry.length >= w->capacity - w->used) {
        w->overflow = true;
        return;
    }
    if (separator)
        w->out[w->used++] = ',';
    std::memcpy(w->out + w->used, entry.start, entry.length);
    w->used += entry.length;
    w->out[w->used] = '\0';
}

// The mailer's rules, taken from its allow-list check so that they cannot
// drift apart: with no list only a local name passes, and checked against
// itself as the list, an entry can fail only for not being well formed.
bool is_local_name(const char* entry) {
    return entry[0] != '\0' && recipients_allowed(entry, nullptr, nullptr);
}

bool addresses_well_formed(const char* list, FailReason* why) {
    if (recipient_count(list) == 0) {
        fail_reason_format(why, "holds no address");
        return false;
    }
    return recipients_allowed(list, list, why);
}

ExpandResult refuse(FailReason* why, const char* what, const char* name, const char* problem) {
    char shown[kQuotedCapacity];
    log_quote(shown, sizeof shown, name);
    fail_reason_format(why, "%s %s: %s", what, shown, problem);
    return ExpandResult::BadAlias;
}

// When `entry` is a name that `lookup` knows, adds the alias's addresses one
// by one, blanks dropped, and sets `*is_alias`.
ExpandResult add_if_alias(Span entry, AliasLookup lookup, void* context, ListWriter* all, bool* is_alias,
                          FailReason* why) {
    *is_alias = false;
    char name[256];
    if (entry.length >= sizeof name)
        return ExpandResult::Expanded;
    std::memcpy(name, entry.start, entry.length);
    name[entry.length] = '\0';
    if (!is_local_name(name))
        return ExpandResult::Expanded;
    char value[kExpandedRecipientsMax + 1];
    AliasAnswer answer = lookup(context, name, value, sizeof value);
    if (answer == AliasAnswer::NotAlias)
        return ExpandResult::Expanded;
    *is_alias = true;
    if (answer == AliasAnswer::Unusable)
        return refuse(why, "alias", name, "cannot be read");
    FailReason problem;
    if (!addresses_well_formed(value, &problem))
        return refuse(why, "alias", name, problem.text);
    each_entry(value, [all](Span address) {
        add_entry(all, trim(address.start, address.start + address.length));
        return true;
    });
    return ExpandResult::Expanded;
}

// Adds an entry of the administrator's that names no alias, which must then
// be an address.
ExpandResult add_address(Span entry, ListWriter* all, FailReason* why) {
    char address[kExpandedRecipientsMax + 1];
    if (entry.length >= sizeof address)
        return ExpandResult::TooLong;
    std::memcpy(address, entry.start, entry.length);
    address[entry.length] = '\0';
    if (!addresses_well_formed(address, nullptr))
        return refuse(why, "Default recipient", address, "names neither an alias nor an address");
    add_entry(all, entry);
    return ExpandResult::Expanded;
}

// Expands every entry of `list`. An entry that names no alias goes to both
// lists as it stands when the list is the visitor's, and must be an address
// when it is the administrator's.
ExpandResult expand(const char* list, AliasLookup lookup, void* context, Recipients* out, bool from_visitor,
                    FailReason* why) {
    out->all[0] = '\0';
    out->visitors[0] = '\0';
    if (why)
        why->text[0] = '\0';
    if (list[0] == '\0')
        return ExpandResult::Expanded;
    ListWriter all = {out->all, sizeof out->all, 0, 0, false};
    ListWriter visitors = {out->visitors, sizeof out->visitors, 0, 0, false};
    ExpandResult result = ExpandResult::Expanded;
    each_entry(list, [&](Span raw) {
        Span entry = trim(raw.start, raw.start + raw.length);
        bool is_alias;
        result = add_if_alias(entry, lookup, context, &all, &is_alias, why);
        if (result != ExpandResult::Expanded || is_alias)
            return result == ExpandResult::Expanded;
        if (!from_visitor) {
            result = add_address(entry, &all, why);
            return result == ExpandResult::Expanded;
        }
        add_entry(&all, raw);
        add_entry(&visitors, raw);
        return true;
    });
    if (result == ExpandResult::Expanded && (all.overflow || visitors.overflow))
        result = ExpandResult::TooLong;
    if (result != ExpandResult::Expanded) {
        out->all[0] = '\0';
        out->visitors[0] = '\0';
        if (result == ExpandResult::TooLong)
            fail_reason_format(why, "recipients after alias expansion pass %u bytes",
                               static_cast<unsigned>(kExpandedRecipientsMax));
        return result;
    }
    // One empty entry alone would read as an empty list, which passes.
    if (visitors.entries == 1 && visitors.used == 0)
        copy_whole(out->visitors, sizeof out->visitors, ",");
    return result;
}

}  // namespace

size_t recipient_count(const char* list) {
    size_t count = 0;
    each_entry(list, [&count](Span raw) {
        if (trim(raw.start, raw.start + raw.length).length > 0)
            ++count;
        return true;
    });
    return count;
}

ExpandResult expand_aliases(const char* mailto, AliasLookup lookup, void* context, Recipients* out, FailReason* why) {
    return expand(mailto, lookup, context, out, true, why);
}

ExpandResult expand_default_recipient(const char* setting, AliasLookup lookup, void* context, Recipients* out,
                                      FailReason* why) {
    if (recipient_count(setting) == 0) {
        out->all[0] = '\0';
        out->visitors[0] = '\0';
        fail_reason_format(why, "Default recipient is empty");
        return ExpandResult::BadAlias;
    }
    return expand(setting, lookup, context, out, false, why);
}
