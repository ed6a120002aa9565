#include "record/state_file.h"

#include <cstring>

#include "common/file_lock.h"
#include "common/files.h"
#include "common/form_fields.h"
#include "common/strings.h"

namespace {

// A rename over the file between its open and its lock is one
// tovanel-admin run; more in a row would be a fault.
const int kStateOpenAttempts = 4;

const char* const kStateWords[] = {"mailed", "not mailed", "refused", "honeypot", "held", "duplicate"};
const char* const kReasonWords[] = {"sent",     "mailer", "settings", "origin",   "recipients", "missing-fields",
                                    "honeypot", "resent", "bot",      "released", "duplicate"};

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

// Built piece by piece, as the record's names and dates are: snprintf
// costs more than the rest of the line on every submission.
size_t state_format_line(const StateEntry& entry, char* out, size_t capacity) {
    const RequestTime& t = entry.time;
    int offset = t.utc_offset_minutes < 0 ? -t.utc_offset_minutes : t.utc_offset_minutes;
    TextBuilder line(out, capacity);
    line.add_number(t.year, 4).add('-').add_number(t.month, 2).add('-').add_number(t.day, 2).add('T');
    line.add_number(t.hour, 2).add(':').add_number(t.minute, 2).add(':').add_number(t.second, 2);
    line.add(t.utc_offset_minutes < 0 ? '-' : '+').add_number(offset / 60, 2).add_number(offset % 60, 2);
    line.add('\t').add(path_last_part(entry.message_name)).add('\t').add(state_word(entry.state));
    const char* reason =
        entry.reason == StateReason::Bot && entry.codes ? entry.codes : state_reason_word(entry.reason);
    line.add('\t').add(entry.first_copy ? path_last_part(entry.first_copy) : reason);
    line.add("\trecipients=").add_number(static_cast<long long>(entry.recipients));
    line.add("\tfiles=").add_number(static_cast<long long>(entry.files)).add('\n');
    if (line.cut())
        return 0;
    return std::strlen(out);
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
    FileHandle file = kNoFile;
    bool locked = false;
    // tovanel-admin rewrites the file under its lock into a new one renamed
    // over it: a line appended to the old one once the lock comes is lost,
    // so the file is opened again until the one locked is the one named.
    for (int attempt = 0; attempt < kStateOpenAttempts; ++attempt) {
        file = file_open_private(path, false, &failure);
        if (file == kNoFile) {
            fail_reason_format(why, "state not kept: %s", failure.text);
            return false;
        }
        locked = file_lock_exclusive(file, kStateLockWaitMs);
        if (!locked || !file_replaced(file, path))
            break;
        file_unlock(file);
        file_close(file);
        file = kNoFile;
        locked = false;
    }
    if (file == kNoFile) {
        fail_reason_format(why, "state not kept: %s was replaced %d times while being opened", path,
                           kStateOpenAttempts);
        return false;
    }
    bool written = false;
    int code = 0;
    if (!locked) {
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
