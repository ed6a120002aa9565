/*
 * Decides whether the file system of the temp directory has room for one submission. A setting
 * that cannot be read refuses first, then the bytes are compared, then the inodes, and the first
 * shortfall ends the check.
 */
#include "guards/free_space.h"

bool space_rule_active(const SpaceRule& rule) {
    return rule.guarded || rule.minimum_inodes > 0 || rule.inodes_unreadable;
}

SpaceFloor space_floor(const SpaceRule& rule, const char* dir) {
    SpaceFloor floor{0, rule.minimum_inodes, dir};
    // Widening to 64 bits before multiplying matters where unsigned long has 32: 4096 MiB would
    // wrap to 0.
    if (rule.guarded)
        floor.bytes = static_cast<uint64_t>(rule.minimum_mib) * 1024 * 1024;
    return floor;
}

Verdict space_guard(const SpaceRule& rule, const SpaceNeed& need, const char* temp_dir, FailReason* why) {
    if (!space_rule_active(rule))
        return verdict_pass();
    if (rule.unreadable || rule.inodes_unreadable) {
        fail_reason_format(why, "%s cannot be read", rule.unreadable ? "Minimum free space" : "Minimum free inodes");
        return verdict_refuse(Outcome::NoSpace);
    }
    FreeSpace free_space;
    if (!file_free_space(temp_dir, &free_space))
        return verdict_pass();
    SpaceFloor floor = space_floor(rule, temp_dir);
    // The floor must still be there after the largest submission: with a 100 MiB floor and 5 MiB
    // needed, exactly 105 MiB passes.
    if (rule.guarded && free_space.bytes < floor.bytes + need.bytes) {
        fail_reason_format(why, "less than %lu MiB free in %.255s", rule.minimum_mib, temp_dir);
        return verdict_refuse(Outcome::NoSpace);
    }
    if (rule.minimum_inodes == 0)
        return verdict_pass();
    if (!free_space.inodes_known) {
        fail_reason_format(why, "Minimum free inodes not applied: %.255s counts no inodes", temp_dir);
        return {VerdictKind::PassLogged, Outcome::Mailed};
    }
    if (free_space.inodes < floor.inodes + need.inodes) {
        fail_reason_format(why, "fewer than %lu inodes free in %.255s", rule.minimum_inodes, temp_dir);
        return verdict_refuse(Outcome::NoSpace);
    }
    return verdict_pass();
}
