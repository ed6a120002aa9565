#include "guards/free_space.h"

#include <cstdint>

#include "common/files.h"

Verdict space_guard(const SpaceRule& rule, unsigned long max_upload_bytes, const char* temp_dir, FailReason* why) {
    if (!rule.guarded)
        return verdict_pass();
    if (rule.unreadable) {
        fail_reason_format(why, "Minimum free space cannot be read");
        return verdict_refuse(Outcome::NoSpace);
    }
    uint64_t free_bytes = 0;
    if (!file_free_space(temp_dir, &free_bytes))
        return verdict_pass();
    uint64_t minimum_bytes = static_cast<uint64_t>(rule.minimum_mib) * 1024 * 1024;
    if (free_bytes >= minimum_bytes + max_upload_bytes)
        return verdict_pass();
    fail_reason_format(why, "less than %lu MiB free in %.255s", rule.minimum_mib, temp_dir);
    return verdict_refuse(Outcome::NoSpace);
}
