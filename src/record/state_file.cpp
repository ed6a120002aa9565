#include "record/state_file.h"

#include <cstdio>
#include <cstring>

#include "common/file_lock.h"
#include "common/files.h"
#include "common/form_fields.h"
#include "common/strings.h"

namespace {

const char* const kStateWords[] = {"mailed", "not mailed", "refused", "honeypot"};
const char* const kReasonWords[] = {"sent",       "mailer",         "settings", "origin",
                                    "recipients", "missing-fields", "honeypot", "resent"};

// The last component, after either separator: a message file named by
// Tovanel-TempDir on Windows may use both.
const char* base_name(const char* path) {
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\')
            base = p + 1;
    return base;
}

}  // namespace

const char* state_word(SubmissionState state) {
    return kStateWords[static_cast<int>(state)];
}

const char* state_reason_word(StateReason reason) {
    return kReasonWords[static_cast<int>(reason)];
}

bool state_from_word(const char* word, SubmissionState* out) {
    for (size_t i = 0; i < sizeof kStateWords / sizeof kStateWords[0]; ++i)
        if (std::strcmp(word, kStateWords[i]) == 0) {
            *out = static_cast<SubmissionState>(i);
            return true;
        }
    return false;
}

size_t state_format_line(const StateEntry& entry, char* out, size_t capacity) {
    const RequestTime& t = entry.time;
    int offset = t.utc_offset_minutes < 0 ? -t.utc_offset_minutes : t.utc_offset_minutes;
    int n =
        std::snprintf(out, capacity, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d%02d\t%s\t%s\t%s\trecipients=%lu\tfiles=%lu\n",
                      t.year, t.month, t.day, t.hour, t.minute, t.second, t.utc_offset_minutes < 0 ? '-' : '+',
                      offset / 60, offset % 60, base_name(entry.message_name), state_word(entry.state),
                      state_reason_word(entry.reason), entry.recipients, entry.files);
    if (n < 0 || static_cast<size_t>(n) >= capacity)
        return 0;
    return static_cast<size_t>(n);
}

bool state_append(const char* dir, const FailReason* shared, const StateEntry& entry, FailReason* why) {
    if (shared) {
        fail_reason_format(why, "state not kept: %s", shared->text);
        return false;
    }
    char line[kStateLineCapacity];
    size_t length = state_format_line(entry, line, sizeof line);
    if (length == 0) {
        fail_reason_format(why, "state not kept: the line is longer than %lu bytes",
                           static_cast<unsigned long>(kStateLineCapacity));
        return false;
    }
    char path[kTempDirCapacity + sizeof kStateFileName + 1];
    if (TextBuilder(path, sizeof path).add(dir).add(kPathSeparator).add(kStateFileName).cut()) {
        fail_reason_format(why, "state not kept: the spool's path is too long");
        return false;
    }
    FailReason failure;
    FileHandle file = file_open_private(path, false, &failure);
    if (file == kNoFile) {
        fail_reason_format(why, "state not kept: %s", failure.text);
        return false;
    }
    bool written = false;
    int code = 0;
    if (!file_lock_exclusive(file, kStateLockWaitMs)) {
        fail_reason_format(why, "state not kept: %s not locked within %d ms", path, kStateLockWaitMs);
    } else {
        written = file_append(file, line, length, &code);
        file_unlock(file);
        if (!written) {
            fail_reason_set(&failure, "cannot write", path, code);
            fail_reason_format(why, "state not kept: %s", failure.text);
        }
    }
    if (!file_close(file) && written) {
        fail_reason_format(why, "state not kept: cannot close %s", path);
        written = false;
    }
    return written;
}
