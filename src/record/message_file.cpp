#include "record/message_file.h"

#include <cstring>

#include "common/files.h"
#include "common/strings.h"

void message_build_name(MessageFile* file, const char* temp_dir, const RequestTime& time) {
    TextBuilder name(file->name, sizeof file->name);
    name.add(temp_dir).add(kPathSeparator).add("Tovanel");
    name.add_number(time.day, 2).add_number(time.month, 2).add_number(time.year - 1900, 2).add('-');
    name.add_number(time.hour, 2).add_number(time.minute, 2).add_number(time.second, 2).add(".txt");
    file->open = false;
    file->error = false;
    file->floor = SpaceFloor{};
    file->since_check = 0;
    file->short_of_space = FloorCheck::Above;
}

void format_date_text(const RequestTime& time, char* out, size_t capacity) {
    static const char* const kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                            "Thursday", "Friday", "Saturday"};
    static const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                          "July",    "August",   "September", "October", "November", "December"};
    TextBuilder text(out, capacity);
    text.add(kWeekdays[time.weekday % 7]).add(", ").add(kMonths[(time.month + 11) % 12]).add(' ');
    text.add_number(time.day, 2).add(", ").add_number(time.year, 4).add(' ');
    text.add_number(time.hour, 2).add(':').add_number(time.minute, 2).add(':').add_number(time.second, 2);
}

// The built name always ends in ".txt"; a suffix goes before it.
static void name_with_suffix(char* out, const char* name, int suffix) {
    TextBuilder text(out, kMessageNameCapacity);
    text.add(name, std::strlen(name) - 4).add('-').add_number(suffix).add(".txt");
}

// A name whose files folder is there is taken too, when the submission may
// bring files: a folder planted under the name must not stop its upload.
static bool name_taken(const char* candidate, bool with_folder) {
    if (file_exists(candidate))
        return true;
    if (!with_folder)
        return false;
    char folder[kMessageNameCapacity + 8];
    TextBuilder(folder, sizeof folder).add(candidate, std::strlen(candidate) - 4).add(".files");
    return file_exists(folder);
}

// Requests of one second take the suffixes in turn, so the taken ones run
// from 1 without a gap, and a search finds the first free one in a handful of
// lookups. Trying them one by one would cost each request one lookup per
// earlier request of its second: a burst of submissions would grow quadratic.
// Returns max_suffix + 1 when all are taken.
static int first_free_suffix(const char* name, int max_suffix, bool with_folder) {
    char candidate[kMessageNameCapacity];
    int taken = 0;
    int free_suffix = 1;
    for (;;) {
        name_with_suffix(candidate, name, free_suffix);
        if (!name_taken(candidate, with_folder))
            break;
        if (free_suffix == max_suffix)
            return max_suffix + 1;
        taken = free_suffix;
        free_suffix = free_suffix * 2 < max_suffix ? free_suffix * 2 : max_suffix;
    }
    while (free_suffix - taken > 1) {
        int middle = taken + (free_suffix - taken) / 2;
        name_with_suffix(candidate, name, middle);
        if (name_taken(candidate, with_folder))
            taken = middle;
        else
            free_suffix = middle;
    }
    return free_suffix;
}

void message_create(MessageFile* file, FailReason* why, int max_suffix, bool with_folder) {
    char candidate[kMessageNameCapacity];
    copy_cut(candidate, sizeof candidate, file->name);

    // Past the last suffix the request takes the error path rather than
    // search on.
    for (int attempt = 0; attempt <= max_suffix;) {
        if (attempt > 0)
            name_with_suffix(candidate, file->name, attempt);
        FileHandle handle;
        CreateResult result = with_folder && name_taken(candidate, true) ? CreateResult::Exists
                                                                         : file_create_new(candidate, &handle, why);
        // The search only guesses; creating the file is what claims a name,
        // so one that another request took meanwhile moves us one on.
        if (result == CreateResult::Exists) {
            attempt = attempt == 0 ? first_free_suffix(file->name, max_suffix, with_folder) : attempt + 1;
            continue;
        }
        if (result == CreateResult::Failed) {
            file->error = true;
            return;
        }
        copy_cut(file->name, sizeof file->name, candidate);
        text_out_open(&file->out, handle);
        file->open = true;
        return;
    }
    fail_reason_detail(why, "cannot create", file->name, "every name of this second is taken");
    file->error = true;
}

void message_watch_floor(MessageFile* file, const SpaceFloor& floor) {
    file->floor = floor;
    file->since_check = 0;
}

static void put_bytes(MessageFile* file, const char* text, size_t length) {
    if (!file->open)
        return;
    text_write(&file->out, text, length);
    if (file->out.error)
        file->error = true;
    // Other processes write beside this one: the floor is measured again as
    // the record grows.
    file->since_check += length;
    if (file->since_check >= kFloorCheckBytes && file->short_of_space == FloorCheck::Above) {
        file->since_check = 0;
        file->short_of_space = space_above_floor(file->floor, 0, 0);
    }
}

static void put(MessageFile* file, const char* text) {
    put_bytes(file, text, std::strlen(text));
}

void message_write_sent(MessageFile* file, const RequestTime& time) {
    char date[256];
    format_date_text(time, date, sizeof date);
    put(file, "Sent: ");
    put(file, date);
    put(file, "\n");
}

void message_record_pair(MessageFile* file, const char* name, const char* value) {
    put(file, name);
    put(file, " = ");
    put(file, value);
    put(file, " \n");
}

// Writes `text` with each CR and LF as a space, or with `keep_breaks` as
// message_record_visitor_pair says; the runs between them in one write each.
static void put_line_safe(MessageFile* file, const char* text, bool keep_breaks) {
    for (const char* p = text;;) {
        size_t run = std::strcspn(p, "\r\n");
        put_bytes(file, p, run);
        p += run;
        if (*p == '\0')
            break;
        if (keep_breaks && (*p == '\n' || (p[0] == '\r' && p[1] == '\n'))) {
            p += *p == '\r' ? 2 : 1;
            put(file, "\n  ");
        } else {
            ++p;
            put(file, " ");
        }
    }
}

void message_record_visitor_pair(MessageFile* file, const char* name, const char* value, bool control_field,
                                 bool keep_breaks) {
    if (file->short_of_space != FloorCheck::Above)
        return;
    static const size_t kPrefixLength = sizeof kOwnPrefix - 1;
    if (!control_field && std::strncmp(name, kOwnPrefix, kPrefixLength) == 0) {
        put(file, "Tovanel?");
        name += kPrefixLength;
    }
    put_line_safe(file, name, false);
    put(file, " = ");
    put_line_safe(file, value, keep_breaks);
    put(file, " \n");
}

void message_record_raw(MessageFile* file, const char* body) {
    put(file, "Input = ");
    put(file, body);
    put(file, "\n");
}

bool message_flush(MessageFile* file, FailReason* why) {
    if (file->open && !text_flush(&file->out)) {
        file->error = true;
        fail_reason_set(why, "cannot write", file->name, file->out.error_code);
    }
    return !file->error;
}

bool message_in_error(const MessageFile* file) {
    return file->error;
}

void message_discard(MessageFile* file) {
    if (!file->open)
        return;
    file_close(file->out.file);
    file_remove(file->name);
    file->open = false;
}

void message_close(MessageFile* file) {
    if (!file->open)
        return;
    if (!text_flush(&file->out) || !file_close(file->out.file))
        file->error = true;
    file->open = false;
}
