#pragma once

#include <cstdint>

#include "common/files.h"
#include "guards/verdict.h"

/// "Minimum free space" and "Minimum free inodes".
struct SpaceRule {
    /// "Minimum free space" is given: the space is measured.
    bool guarded;
    /// A setting is given but cannot be used: nothing is known of what must
    /// stay free, so every submission is refused.
    bool unreadable;
    bool inodes_unreadable;
    unsigned long minimum_mib;
    /// 0: inodes are not counted.
    unsigned long minimum_inodes;
};

/// The most one submission can make: its record and its files.
struct SpaceNeed {
    uint64_t bytes;
    uint64_t inodes;
};

/// Whether the rule checks anything at all.
bool space_rule_active(const SpaceRule& rule);

/// What must stay free while the submission's files are written in `dir`,
/// which must outlive the floor.
SpaceFloor space_floor(const SpaceRule& rule, const char* dir);

/// Refuses (NoSpace) a submission when the file system of `temp_dir` keeps
/// less than the rule's MiB, or fewer than its inodes, free for
/// unprivileged users beside `need`, the most the submission can make. A
/// directory that cannot be measured passes: the record reports its own
/// failure. A file system that counts no inodes passes with a log line
/// (PassLogged).
Verdict space_guard(const SpaceRule& rule, const SpaceNeed& need, const char* temp_dir, FailReason* why);
