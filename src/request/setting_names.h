#pragma once

#include <cstddef>

// Names in the settings that no program reads: a misspelt "Honeypot feld"
// or a key "SOFTWARE\Tovanell" switches a guard off without a word, so the
// gateway and tovanel-admin name each one, with the known name it is
// closest to.

/// The key of the gateway's settings, and of the mailer's.
constexpr char kGatewayKey[] = "SOFTWARE\\Tovanel";
constexpr char kMailerSettingsKey[] = "SOFTWARE\\Public Domain\\Blat";

/// The names that blat reads under kMailerSettingsKey.
const char* const* mailer_setting_names(size_t* count);

/// The number of single-character edits (insert, delete, change, swap of two
/// neighbours), ASCII case ignored, that turn `a` into `b`; more than
/// `limit` is given as limit + 1.
size_t edit_distance(const char* a, const char* b, size_t limit);

/// The name of `known` that `name` is a slip of: at most two edits away (one
/// for a name of four characters or fewer), or equal but for case or
/// blanks; null when there is none or `name` is one of them.
const char* closest_name(const char* name, const char* const* known, size_t count);

enum class NameProblem {
    UnknownValue,  ///< A value name under kGatewayKey or kMailerSettingsKey that no program reads.
    CloseKey,      ///< A key whose path is close to one the programs read.
};

/// What one finding holds: the key, the name as written (the whole path for
/// a key), and the known name it is closest to, or null.
using NameVisitor = void (*)(void* context, NameProblem problem, const char* key, const char* name,
                             const char* suggestion);

/// Visits every unknown value name of the two keys and every key close to
/// them, in the settings as the programs read them.
void find_unknown_names(NameVisitor visit, void* context);

/// The gateway's one log line for them: "settings: SOURCE: unknown value
/// "Honeypot feld" (did you mean "Honeypot field"?); ..." with each name
/// quoted; nothing when there are none.
void log_unknown_names();
