#pragma once

#include "guards/verdict.h"

/// "Minimum free space".
struct SpaceRule {
    /// The setting is given: the space is measured.
    bool guarded;
    /// The setting is given but cannot be used: nothing is known of what
    /// must stay free, so every submission is refused.
    bool unreadable;
    unsigned long minimum_mib;
};

/// Refuses (NoSpace) a submission when the file system of `temp_dir` keeps
/// less than the rule's MiB plus `max_upload_bytes`, room for the files that
/// the submission may bring, for unprivileged users. A directory that cannot
/// be measured passes: the record reports its own failure.
Verdict space_guard(const SpaceRule& rule, unsigned long max_upload_bytes, const char* temp_dir, FailReason* why);
