#pragma once

#include <cstddef>

#include "common/form_fields.h"
#include "guards/verdict.h"

/// The names of the fields that arrived holding more than blanks, kept as
/// hashes in a fixed table: a form of any size costs no more room. Two names
/// that share a hash count as both present, which only lets a submission
/// through that might have been stopped: the check is a convenience for
/// visitors, not a guard.
struct FieldPresence {
    unsigned long long slots[1024];
    size_t used;
    bool overflowed;  ///< More names than slots: every name counts as present.
};

void presence_reset(FieldPresence* presence);

/// Notes a field whose value holds more than blanks.
void presence_note(FieldPresence* presence, const char* name, const char* value);

bool presence_has(const FieldPresence* presence, const char* name);

/// The names in `required` (comma separated, blanks around each trimmed,
/// empty entries skipped, at most kMostRequiredFields) that are not present,
/// joined by ", " into `missing`. Returns how many are missing.
size_t required_missing(const char* required, const FieldPresence& presence, char* missing, size_t capacity);

/// Refuses (MissingFields) a submission that lacks a field its
/// Tovanel-Required list `required` names; the list of the missing goes to
/// `missing` for the answer, quoted in `why` for the log.
Verdict required_guard(const char* required, const FieldPresence& presence, char* missing, size_t capacity,
                       FailReason* why);
