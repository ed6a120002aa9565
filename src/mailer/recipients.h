#pragma once

#include <cstddef>

#include "common/fail_reason.h"

/// Most bytes of a recipient list after alias expansion.
constexpr size_t kExpandedRecipientsMax = 4096;

/// The number of comma-separated entries of `list` that hold more than
/// blanks: what "Max recipients" is compared with.
size_t recipient_count(const char* list);

enum class AliasAnswer {
    NotAlias,  ///< No alias has this name.
    Found,     ///< `value` holds the alias's addresses, comma separated.
    Unusable,  ///< An alias has this name but its value cannot be read whole.
};

/// Looks up the alias `name`, ignoring case, into `value` of `capacity`
/// bytes. `context` is the caller's, passed through.
using AliasLookup = AliasAnswer (*)(void* context, const char* name, char* value, size_t capacity);

/// A recipient list after alias expansion, in two parts: what the mailer is
/// given, and what must still pass recipients_allowed.
struct Recipients {
    /// Every recipient, comma separated, for the mailer and "Max recipients":
    /// each entry that names an alias replaced by the alias's addresses, the
    /// other entries as they were.
    char all[kExpandedRecipientsMax + 1];
    /// The entries that came from the visitor and name no alias, as they
    /// were, comma separated, for recipients_allowed; empty when all came
    /// from aliases or the administrator. An empty entry stays in the list,
    /// so that the allow-list refuses it as it refuses it in mailto.
    char visitors[kExpandedRecipientsMax + 1];
};

enum class ExpandResult {
    Expanded,  ///< `out` holds the lists.
    BadAlias,  ///< An alias or the default recipient cannot be used.
    TooLong,   ///< The expanded list would pass kExpandedRecipientsMax bytes.
};
// On BadAlias and TooLong both lists are empty and `why` says why.

/// Expands the aliases in `mailto`: an entry (blanks around it dropped)
/// made only of letters, digits and . _ - +, starting with a letter or digit,
/// at most 255 bytes, that `lookup` finds is replaced by the alias's
/// addresses, which are not expanded again. Those addresses are the
/// administrator's and skip "Allowed recipients", but each must be well
/// formed by the mailer's rule (a local name, or local@domain); an alias
/// that holds no address, holds one that is not well formed, or cannot be
/// read gives BadAlias. Every other entry is the visitor's: it goes to both
/// `out->all` and `out->visitors` unchanged. An empty `mailto` gives two
/// empty lists. `why` is filled on BadAlias and TooLong.
ExpandResult expand_aliases(const char* mailto, AliasLookup lookup, void* context, Recipients* out, FailReason* why);

/// Expands "Default recipient", the setting's value `setting`, for a
/// submission whose mailto is empty: an address or an alias name (or a
/// comma-separated list of them), all of it trusted like an alias. An empty
/// value, or an entry that is neither a usable alias nor a well-formed
/// address, gives BadAlias. `out->visitors` is always empty.
ExpandResult expand_default_recipient(const char* setting, AliasLookup lookup, void* context, Recipients* out,
                                      FailReason* why);
