#include "common/settings.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/build_config.h"
#include "common/env.h"
#include "common/reg_file.h"
#include "common/strings.h"

namespace {

// Far more than any settings file needs; a larger one is refused whole
// rather than read in part.
const size_t kMaxSettingsFile = 1024 * 1024;
const size_t kPathCapacity = 4096;
// The registry's own bound on a value's name.
const size_t kNameCapacity = 16384;
// Names from the file are shown in log lines only this far.
const size_t kShownNameCapacity = 81;

struct SettingsFile {
    bool loaded;
    bool readable;  // the text can be searched, whatever its syntax
    bool usable;
    size_t length;
    char shown_path[kPathCapacity];
    char problem[kPathCapacity + 256];
};

SettingsFile g_file;
char g_text[kMaxSettingsFile + 1];
// The text parsed once, in the pass that checks it: a request asks for a
// dozen values, and a pass over the text each would cost more than the rest
// of the request.
RegIndex g_reg_index;

void refuse(SettingsFile* file, const char* why) {
    file->usable = false;
    snprintf(file->problem, sizeof file->problem, "settings file %s: %s", file->shown_path, why);
}

// Reads the whole file into g_text. Opened without blocking, so that a FIFO
// in the file's place cannot hold the program, and read only when it is a
// regular file. Not the mailer's reader (blat/input_files_posix.cpp): this
// one runs on every request, so it reads to the size fstat gave with no
// last read, into the static text that the index points into.
void read_file(SettingsFile* file, const char* path, bool named) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        if (error == ENOENT && !named) {
            file->readable = true;
            file->usable = true;
            return;
        }
        refuse(file, std::strerror(error));
        return;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        int error = errno;
        close(fd);
        refuse(file, std::strerror(error));
        return;
    }
    if (!S_ISREG(info.st_mode)) {
        close(fd);
        refuse(file, "not a regular file");
        return;
    }
    if (static_cast<unsigned long long>(info.st_size) > kMaxSettingsFile) {
        close(fd);
        refuse(file, "larger than 1 MiB");
        return;
    }
    // Reading stops at the size fstat gave, without a last read to find the
    // end; a size of 0, which some files give falsely, reads to the end.
    size_t wanted = info.st_size > 0 ? static_cast<size_t>(info.st_size) : sizeof g_text;
    size_t length = 0;
    int error = 0;
    while (length < wanted) {
        ssize_t got = read(fd, g_text + length, sizeof g_text - length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            error = errno;
        if (got <= 0)
            break;
        length += static_cast<size_t>(got);
    }
    close(fd);
    if (error != 0) {
        refuse(file, std::strerror(error));
        return;
    }
    if (length > kMaxSettingsFile) {
        refuse(file, "larger than 1 MiB");
        return;
    }
    file->length = length;
    file->readable = true;
    const char* problem = "";
    size_t line = reg_index_build(g_text, length, &g_reg_index, &problem);
    if (line != 0) {
        char why[256];
        snprintf(why, sizeof why, "line %zu: %s", line, problem);
        refuse(file, why);
        return;
    }
    file->usable = true;
}

// Read once per process: a request looks up several values, and the file is
// not expected to change within the millisecond that a request takes.
const SettingsFile& settings_file() {
    if (g_file.loaded)
        return g_file;
    // Field by field: the paths' room is zero already, and clearing it all
    // would cost a small request more than its settings do.
    g_file.loaded = true;
    g_file.readable = false;
    g_file.usable = false;
    g_file.length = 0;
    g_file.shown_path[0] = '\0';
    g_file.problem[0] = '\0';
    g_reg_index.complete = true;
    g_reg_index.section_count = 0;
    g_reg_index.value_count = 0;

    char path[kPathCapacity];
    long path_length = env_get("TOVANEL_SETTINGS", path, sizeof path);
    bool named = path_length >= 0;
    bool fits =
        named ? static_cast<size_t>(path_length) < sizeof path : copy_whole(path, sizeof path, TOVANEL_SETTINGS_PATH);
    // A cut name would name another file.
    if (!fits || path[0] == '\0') {
        copy_cut(g_file.shown_path, sizeof g_file.shown_path, named ? "named by TOVANEL_SETTINGS" : "(default)");
        refuse(&g_file, fits ? "the name is empty" : "name longer than 4095 bytes");
    } else {
        copy_shown(g_file.shown_path, sizeof g_file.shown_path, path, std::strlen(path));
        read_file(&g_file, path, named);
    }
    return g_file;
}

RegKeyListing list_values(const char* key, void (*visit)(void* context, const RegValue& value), void* context) {
    if (g_reg_index.complete)
        return reg_index_list_values(g_reg_index, key, visit, context);
    return reg_file_list_values(g_text, g_file.length, key, visit, context);
}

// Every value of a key, listed once: a request asks for a dozen values of
// the same key.
const size_t kIndexedKeys = 4;
const size_t kIndexedValues = 64;
const size_t kIndexedKeyCapacity = 256;

struct KeyIndex {
    char key[kIndexedKeyCapacity];
    bool complete;  ///< Every value of the key is here; else look them up one by one.
    size_t count;
    RegValue values[kIndexedValues];
};

KeyIndex g_index[kIndexedKeys];
size_t g_indexed;

void index_one(void* context, const RegValue& value) {
    KeyIndex* index = static_cast<KeyIndex*>(context);
    // A name written with escapes is left to the lookup that undoes them.
    if (index->count == kIndexedValues || std::memchr(value.name, '\\', value.name_length)) {
        index->complete = false;
        return;
    }
    index->values[index->count++] = value;
}

const KeyIndex* key_index(const char* key) {
    for (size_t i = 0; i < g_indexed; ++i) {
        // Callers spell a key the same way every time: the exact test first.
        if (std::strcmp(g_index[i].key, key) == 0 || equals_ascii_nocase(g_index[i].key, key))
            return &g_index[i];
    }
    if (g_indexed == kIndexedKeys || !copy_whole(g_index[g_indexed].key, kIndexedKeyCapacity, key))
        return nullptr;
    KeyIndex* index = &g_index[g_indexed++];
    index->complete = true;
    index->count = 0;
    if (list_values(key, index_one, index) == RegKeyListing::TooManyValues)
        index->complete = false;
    return index;
}

RegValue find_value(const char* key, const char* value_name) {
    const KeyIndex* index = key_index(key);
    if (!index || !index->complete) {
        if (g_reg_index.complete)
            return reg_index_value(g_reg_index, key, value_name);
        return reg_file_value(g_text, g_file.length, key, value_name);
    }
    size_t name_length = std::strlen(value_name);
    for (size_t i = 0; i < index->count; ++i) {
        const RegValue& value = index->values[i];
        if (same_ascii_nocase(value.name, value.name_length, value_name, name_length))
            return value;
    }
    RegValue missing{};
    missing.type = RegValueType::Missing;
    return missing;
}

void clear(char* text, size_t capacity) {
    if (text && capacity > 0)
        text[0] = '\0';
}

void value_problem(FailReason* why, const char* key, const char* name, size_t name_length, size_t line,
                   const char* what) {
    char shown_name[kShownNameCapacity];
    copy_shown(shown_name, sizeof shown_name, name, name_length);
    fail_reason_format(why, "settings file %s: line %zu: %s \"%s\": %s", g_file.shown_path, line, key, shown_name,
                       what);
}

// Names the form a value other than a string is written in, never its
// content.
void describe_form(const RegValue& value, const char* wanted, char* out, size_t capacity) {
    if (value.type == RegValueType::Dword) {
        snprintf(out, capacity, "of type dword, not %s", wanted);
        return;
    }
    const char* data = value.data;
    size_t length = value.data_length;
    size_t type_length = 0;
    if (length >= 4 && same_ascii_nocase(data, 3, "hex", 3)) {
        const char* colon = static_cast<const char*>(std::memchr(data, ':', length < 10 ? length : 10));
        bool plain = data[3] == ':';
        bool typed = data[3] == '(' && colon && colon[-1] == ')';
        for (const char* p = data + 4; typed && p < colon - 1; ++p)
            typed = is_ascii_alnum(*p);
        if (plain || typed)
            type_length = static_cast<size_t>(colon - data) + 1;
    }
    if (type_length > 0) {
        char type[16];
        copy_shown(type, sizeof type, data, type_length);
        snprintf(out, capacity, "of type %s, not %s", type, wanted);
    } else if (length >= 6 && same_ascii_nocase(data, 6, "dword:", 6)) {
        snprintf(out, capacity, "a dword without exactly 8 hex digits");
    } else {
        snprintf(out, capacity, "written in no form the program knows, not %s", wanted);
    }
}

void form_problem(FailReason* why, const char* key, const char* value_name, const RegValue& value, const char* wanted) {
    char what[96];
    describe_form(value, wanted, what, sizeof what);
    value_problem(why, key, value_name, std::strlen(value_name), value.line, what);
}

// Copies a string value whole; false, with the reason, when it cannot be.
bool copy_string(const RegValue& value, const char* key, const char* name, size_t name_length, char* out,
                 size_t capacity, FailReason* why) {
    long length = reg_file_unescape(value.data, value.data_length, out, capacity);
    char what[64];
    if (length < 0)
        snprintf(what, sizeof what, "longer than %zu bytes", capacity > 0 ? capacity - 1 : 0);
    else if (std::strlen(out) != static_cast<size_t>(length))
        snprintf(what, sizeof what, "holds byte 0");
    else
        return true;
    clear(out, capacity);
    value_problem(why, key, name, name_length, value.line, what);
    return false;
}

struct Listing {
    SettingVisitor visit;
    void* context;
    const char* key;
    FailReason* why;
    bool noted;
};

char g_listed_name[kNameCapacity];
char g_listed_value[kSettingValueCapacity];

void list_one(void* context, const RegValue& value) {
    Listing* listing = static_cast<Listing*>(context);
    // Only the first value that cannot be used is told.
    FailReason* why = listing->noted ? nullptr : listing->why;
    SettingStatus status = SettingStatus::Unusable;
    g_listed_value[0] = '\0';
    long name_length = reg_file_unescape(value.name, value.name_length, g_listed_name, sizeof g_listed_name);
    if (name_length < 0 || std::strlen(g_listed_name) != static_cast<size_t>(name_length)) {
        g_listed_name[0] = '\0';
        value_problem(why, listing->key, value.name, value.name_length, value.line,
                      "a name longer than 16383 bytes or holding byte 0");
    } else if (value.type != RegValueType::String) {
        char what[96];
        describe_form(value, "a string", what, sizeof what);
        value_problem(why, listing->key, value.name, value.name_length, value.line, what);
    } else if (copy_string(value, listing->key, value.name, value.name_length, g_listed_value, sizeof g_listed_value,
                           why)) {
        status = SettingStatus::Found;
    }
    if (status == SettingStatus::Unusable)
        listing->noted = true;
    listing->visit(listing->context, g_listed_name, status, g_listed_value);
}

}  // namespace

bool settings_read(const char* key, const char* value_name, char* out, size_t capacity) {
    if (capacity == 0)
        return false;
    out[0] = '\0';
    const SettingsFile& file = settings_file();
    if (!file.readable || !reg_value_text(find_value(key, value_name), out, capacity)) {
        out[0] = '\0';
        return false;
    }
    return true;
}

bool settings_key_has_values(const char* key) {
    if (!settings_file().readable)
        return true;
    const KeyIndex* index = key_index(key);
    return !index || !index->complete || index->count > 0;
}

bool settings_usable(FailReason* why) {
    const SettingsFile& file = settings_file();
    if (why)
        why->text[0] = '\0';
    if (!file.usable)
        fail_reason_format(why, "%s", file.problem);
    return file.usable;
}

SettingStatus settings_get_string(const char* key, const char* value_name, char* out, size_t capacity,
                                  FailReason* why) {
    clear(out, capacity);
    if (!settings_usable(why))
        return SettingStatus::Unusable;
    RegValue value = find_value(key, value_name);
    if (value.type == RegValueType::Missing)
        return SettingStatus::Missing;
    if (value.type != RegValueType::String) {
        form_problem(why, key, value_name, value, "a string");
        return SettingStatus::Unusable;
    }
    if (!copy_string(value, key, value_name, std::strlen(value_name), out, capacity, why))
        return SettingStatus::Unusable;
    return SettingStatus::Found;
}

SettingStatus settings_get_number(const char* key, const char* value_name, unsigned long min, unsigned long max,
                                  unsigned long* out, FailReason* why) {
    if (!settings_usable(why))
        return SettingStatus::Unusable;
    RegValue value = find_value(key, value_name);
    unsigned long number = 0;
    if (value.type == RegValueType::Missing)
        return SettingStatus::Missing;
    if (value.type == RegValueType::Dword) {
        number = value.dword;
    } else if (value.type != RegValueType::String) {
        form_problem(why, key, value_name, value, "a number");
        return SettingStatus::Unusable;
    } else if (!reg_file_parse_number(value.data, value.data_length, &number)) {
        value_problem(why, key, value_name, std::strlen(value_name), value.line, "not a decimal number");
        return SettingStatus::Unusable;
    }
    if (number < min || number > max) {
        char what[64];
        snprintf(what, sizeof what, "not within %lu to %lu", min, max);
        value_problem(why, key, value_name, std::strlen(value_name), value.line, what);
        return SettingStatus::Unusable;
    }
    *out = number;
    return SettingStatus::Found;
}

SettingStatus settings_for_each_value(const char* key, SettingVisitor visit, void* context, FailReason* why) {
    if (!settings_usable(why))
        return SettingStatus::Unusable;
    Listing listing = {visit, context, key, why, false};
    RegKeyListing result = list_values(key, list_one, &listing);
    if (result == RegKeyListing::Missing)
        return SettingStatus::Missing;
    if (result == RegKeyListing::TooManyValues) {
        fail_reason_format(why, "settings file %s: %s: more than %zu value lines", g_file.shown_path, key,
                           kRegFileMaxKeyValues);
        return SettingStatus::Unusable;
    }
    return SettingStatus::Found;
}

namespace {

struct NameListing {
    void (*visit)(void* context, const char* name);
    void* context;
};

void list_name(void* context, const RegValue& value) {
    const NameListing* listing = static_cast<const NameListing*>(context);
    long length = reg_file_unescape(value.name, value.name_length, g_listed_name, sizeof g_listed_name);
    if (length >= 0 && std::strlen(g_listed_name) == static_cast<size_t>(length))
        listing->visit(listing->context, g_listed_name);
}

}  // namespace

void settings_for_each_name(const char* key, void (*visit)(void* context, const char* name), void* context) {
    if (!settings_usable(nullptr))
        return;
    NameListing listing = {visit, context};
    list_values(key, list_name, &listing);
}

const char* settings_source() {
    return settings_file().shown_path;
}

void settings_for_each_key(const char* parent, void (*visit)(void* context, const char* key), void* context) {
    static const char kMachine[] = "HKEY_LOCAL_MACHINE\\";
    const size_t machine_length = sizeof kMachine - 1;
    if (!settings_file().readable || !g_reg_index.complete)
        return;
    size_t parent_length = std::strlen(parent);
    char key[kIndexedKeyCapacity];
    for (size_t i = 0; i < g_reg_index.section_count; ++i) {
        const RegIndexSection& section = g_reg_index.sections[i];
        if (!section.well_formed || section.deleted || section.length <= machine_length + parent_length + 1 ||
            !same_ascii_nocase(section.name, machine_length, kMachine, machine_length))
            continue;
        const char* path = section.name + machine_length;
        size_t path_length = section.length - machine_length;
        if (!same_ascii_nocase(path, parent_length, parent, parent_length) || path[parent_length] != '\\' ||
            std::memchr(path + parent_length + 1, '\\', path_length - parent_length - 1) || path_length >= sizeof key)
            continue;
        std::memcpy(key, path, path_length);
        key[path_length] = '\0';
        visit(context, key);
    }
}

void settings_forget() {
    g_file.loaded = false;
    g_indexed = 0;
}
