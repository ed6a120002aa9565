/*
 * Answers settings lookups straight from the Windows registry, keeping no copy of what it reads.
 * The typed getters open the key, ask for the value's type and only then read its data, while
 * settings_read takes the bytes whatever their type. The listing functions walk a key by index and
 * hand each result to the caller's function. Registry errors become a Found, Missing or Unusable
 * status in one place, and the problem helpers turn an unusable one into a log line. The listings
 * share static buffers, so they must not be nested or run from two threads.
 */
#include "common/settings.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <windows.h>

#include "common/reg_file.h"
#include "common/strings.h"

namespace {

// The registry's own bound on a value's name.
const DWORD kNameCapacity = 16384;
// Names from the registry are shown in log lines only this far.
const size_t kShownNameCapacity = 81;

// Overwritten by each step of a listing, so a visitor must copy a name it wants to keep.
char g_listed_name[kNameCapacity];
// Holds the text handed to a visitor and also serves settings_get_number as scratch space. A
// visitor that looks up a number stored as a string therefore overwrites the value it was just
// given.
char g_value[kSettingValueCapacity];

// Accepts a null buffer or a capacity of 0, so callers can clear before checking anything.
void clear(char* text, size_t capacity) {
    if (text && capacity > 0)
        text[0] = '\0';
}

// `what` states only the reason and never the value's content, which keeps the setting itself out
// of the log.
void value_problem(FailReason* why, const char* key, const char* name, const char* what) {
    char shown_name[kShownNameCapacity];
    copy_shown(shown_name, sizeof shown_name, name, std::strlen(name));
    fail_reason_format(why, "registry HKEY_LOCAL_MACHINE\\%s \"%s\": %s", key, shown_name, what);
}

// Turns a system error into one line of text that can end a log message. With error 5, "Access is
// denied.\r\n" becomes "Access is denied"; if the system has no text for it, the result is "system
// error 5".
void system_text(LONG error, char* out, size_t capacity) {
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                  static_cast<DWORD>(error), 0, out, static_cast<DWORD>(capacity), nullptr);
    // System messages end in a full stop and a line break, which would split the log line.
    while (length > 0 && (out[length - 1] == '\r' || out[length - 1] == '\n' || out[length - 1] == '.'))
        --length;
    if (length == 0)
        snprintf(out, capacity, "system error %ld", static_cast<long>(error));
    else
        out[length] = '\0';
}

// A null `name` means the error concerns the key as a whole, so the line names no value.
void system_problem(FailReason* why, const char* key, const char* name, LONG error) {
    char text[256];
    system_text(error, text, sizeof text);
    if (name)
        value_problem(why, key, name, text);
    else
        fail_reason_format(why, "registry HKEY_LOCAL_MACHINE\\%s: %s", key, text);
}

const char* type_name(DWORD type) {
    switch (type) {
    case REG_NONE:
        return "REG_NONE";
    case REG_SZ:
        return "REG_SZ";
    case REG_EXPAND_SZ:
        return "REG_EXPAND_SZ";
    case REG_BINARY:
        return "REG_BINARY";
    case REG_DWORD:
        return "REG_DWORD";
    case REG_DWORD_BIG_ENDIAN:
        return "REG_DWORD_BIG_ENDIAN";
    case REG_LINK:
        return "REG_LINK";
    case REG_MULTI_SZ:
        return "REG_MULTI_SZ";
    case REG_QWORD:
        return "REG_QWORD";
    default:
        return "unknown";
    }
}

void type_problem(FailReason* why, const char* key, const char* name, DWORD type, const char* wanted) {
    char what[96];
    snprintf(what, sizeof what, "of type %s, not %s", type_name(type), wanted);
    value_problem(why, key, name, what);
}

// What a registry call's status says of a key or value.
SettingStatus status_of(LONG status, FailReason* why, const char* key, const char* name) {
    // Absence is an ordinary answer and leaves `why` alone; only other errors, such as denied
    // access, are reported as Unusable.
    if (status == ERROR_SUCCESS)
        return SettingStatus::Found;
    if (status == ERROR_FILE_NOT_FOUND)
        return SettingStatus::Missing;
    system_problem(why, key, name, status);
    return SettingStatus::Unusable;
}

// `*handle` is open only when this returns Found. Callers return at once on any other status and
// must close the key themselves otherwise.
SettingStatus open_key(const char* key, HKEY* handle, FailReason* why) {
    LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE, handle);
    return status_of(status, why, key, nullptr);
}

// Reads a REG_SZ value's bytes into `out` and terminates them. A string
// stored without its terminator is taken when there is room to add one; a
// byte 0 before the end would hide the rest from every reader and is refused.
SettingStatus read_text(HKEY handle, const char* key, const char* name, char* out, size_t capacity, FailReason* why) {
    DWORD type = REG_NONE;
    // The registry takes a 32-bit size, so a larger capacity is clamped rather than wrapped to a
    // small number.
    DWORD size = capacity > MAXDWORD ? MAXDWORD : static_cast<DWORD>(capacity);
    LONG status = RegQueryValueExA(handle, name, nullptr, &type, reinterpret_cast<BYTE*>(out), &size);
    const char* what = nullptr;
    bool is_too_long = false;
    if (status == ERROR_FILE_NOT_FOUND) {
        clear(out, capacity);
        return SettingStatus::Missing;
    }
    // The call reports a value larger than the buffer this way; the reason is formatted below with
    // the other length case.
    if (status == ERROR_MORE_DATA) {
        is_too_long = true;
    } else if (status != ERROR_SUCCESS) {
        clear(out, capacity);
        system_problem(why, key, name, status);
        return SettingStatus::Unusable;
    } else if (type != REG_SZ) {
        clear(out, capacity);
        type_problem(why, key, name, type, "a string");
        return SettingStatus::Unusable;
    } else {
        // `size` is now the number of bytes stored, including a terminator if there is one. With
        // capacity 4, "abc" stored as 3 bytes gets its terminator at out[3]; with capacity 3 there
        // is no room for it, and the value is refused as longer than 2 bytes. A value of 0 bytes
        // becomes the empty string.
        const char* zero = static_cast<const char*>(std::memchr(out, '\0', size));
        if (!zero && size < capacity) {
            out[size] = '\0';
            return SettingStatus::Found;
        }
        is_too_long = !zero;
        // Further zeros after the first are harmless padding. Any other byte there, such as the c
        // in "ab\0c", makes the value unusable.
        for (const char* p = zero; p && p < out + size; ++p) {
            if (*p != '\0')
                what = "holds byte 0";
        }
        if (!what && !is_too_long)
            return SettingStatus::Found;
    }
    clear(out, capacity);
    // Formatted only for the log line: every lookup passes through here.
    char too_long[64];
    snprintf(too_long, sizeof too_long, "longer than %lu bytes",
             static_cast<unsigned long>(capacity > 0 ? capacity - 1 : 0));
    value_problem(why, key, name, is_too_long ? too_long : what);
    return SettingStatus::Unusable;
}

// The value's type, or Missing / Unusable.
SettingStatus query_type(HKEY handle, const char* key, const char* name, DWORD* type, FailReason* why) {
    // Passing no data buffer makes the call report the type without copying the value, so a large
    // value of the wrong type is refused for its type, not its length.
    DWORD size = 0;
    LONG status = RegQueryValueExA(handle, name, nullptr, type, nullptr, &size);
    return status_of(status, why, key, name);
}

}  // namespace

bool settings_read(const char* key, const char* value_name, char* out, size_t capacity) {
    if (capacity == 0)
        return false;
    out[0] = '\0';

    HKEY handle;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &handle) != ERROR_SUCCESS)
        return false;
    DWORD size = capacity > MAXDWORD ? MAXDWORD : static_cast<DWORD>(capacity);
    // The value's type is not looked at: whatever bytes it holds are the text.
    LONG status = RegQueryValueExA(handle, value_name, nullptr, nullptr, reinterpret_cast<BYTE*>(out), &size);
    RegCloseKey(handle);
    if (status != ERROR_SUCCESS) {
        // A value too long for the buffer may have left part of itself there.
        out[0] = '\0';
        return false;
    }
    // A zero anywhere ends the text there, so bytes after it are ignored, where read_text would
    // refuse the value.
    if (std::memchr(out, '\0', size) != nullptr)
        return true;
    // Stored without its terminator: room for one after it, or refused.
    if (size < capacity) {
        out[size] = '\0';
        return true;
    }
    out[0] = '\0';
    return false;
}

// Each lookup opens the key anyway: nothing to spare by asking first.
bool settings_key_has_values(const char*) {
    return true;
}

bool settings_usable(FailReason* why) {
    // Cleared even though nothing can fail here, so a reason from an earlier call does not linger.
    // Trouble with a single key shows up when that key is opened.
    if (why)
        why->text[0] = '\0';
    return true;
}

SettingStatus settings_get_string(const char* key, const char* value_name, char* out, size_t capacity,
                                  FailReason* why) {
    clear(out, capacity);
    if (why)
        why->text[0] = '\0';
    HKEY handle;
    SettingStatus status = open_key(key, &handle, why);
    if (status != SettingStatus::Found)
        return status;
    DWORD type = REG_NONE;
    status = query_type(handle, key, value_name, &type, why);
    if (status == SettingStatus::Found && type != REG_SZ) {
        type_problem(why, key, value_name, type, "a string");
        status = SettingStatus::Unusable;
    }
    if (status == SettingStatus::Found)
        status = read_text(handle, key, value_name, out, capacity, why);
    RegCloseKey(handle);
    return status;
}

SettingStatus settings_get_number(const char* key, const char* value_name, unsigned long min, unsigned long max,
                                  unsigned long* out, FailReason* why) {
    if (why)
        why->text[0] = '\0';
    HKEY handle;
    SettingStatus status = open_key(key, &handle, why);
    if (status != SettingStatus::Found)
        return status;
    DWORD type = REG_NONE;
    unsigned long number = 0;
    status = query_type(handle, key, value_name, &type, why);
    if (status == SettingStatus::Found && type == REG_DWORD) {
        // The type is fetched again with the data, because another process may replace the value
        // after query_type has looked at it.
        DWORD dword = 0;
        DWORD size = sizeof dword;
        LONG error = RegQueryValueExA(handle, value_name, nullptr, &type, reinterpret_cast<BYTE*>(&dword), &size);
        if (error != ERROR_SUCCESS) {
            system_problem(why, key, value_name, error);
            status = SettingStatus::Unusable;
        } else if (type != REG_DWORD || size != sizeof dword) {
            type_problem(why, key, value_name, type, "a number");
            status = SettingStatus::Unusable;
        }
        // Also reached after a failure above, where the number does not matter because `status`
        // stops the function before it is used.
        number = dword;
    } else if (status == SettingStatus::Found && type == REG_SZ) {
        status = read_text(handle, key, value_name, g_value, sizeof g_value, why);
        if (status == SettingStatus::Found && !reg_file_parse_number(g_value, std::strlen(g_value), &number)) {
            value_problem(why, key, value_name, "not a decimal number");
            status = SettingStatus::Unusable;
        }
    } else if (status == SettingStatus::Found) {
        type_problem(why, key, value_name, type, "a number");
        status = SettingStatus::Unusable;
    }
    RegCloseKey(handle);
    if (status != SettingStatus::Found)
        return status;
    // Both bounds are inclusive and apply to dwords and decimal strings alike. `*out` is written
    // only after this test, so a caller's default survives every other outcome.
    if (number < min || number > max) {
        char what[64];
        snprintf(what, sizeof what, "not within %lu to %lu", min, max);
        value_problem(why, key, value_name, what);
        return SettingStatus::Unusable;
    }
    *out = number;
    return SettingStatus::Found;
}

SettingStatus settings_for_each_value(const char* key, SettingVisitor visit, void* context, FailReason* why) {
    if (why)
        why->text[0] = '\0';
    HKEY handle;
    SettingStatus status = open_key(key, &handle, why);
    if (status != SettingStatus::Found)
        return status;
    // Once a value has been reported, later ones get no reason written, so `why` keeps describing
    // the first.
    bool noted = false;
    for (DWORD index = 0;; ++index) {
        FailReason* value_why = noted ? nullptr : why;
        // The call replaces this with the length of the name it found, so it must be reset to the
        // full capacity on each pass.
        DWORD name_size = kNameCapacity;
        DWORD type = REG_NONE;
        DWORD data_size = 0;
        LONG error = RegEnumValueA(handle, index, g_listed_name, &name_size, nullptr, &type, nullptr, &data_size);
        if (error == ERROR_NO_MORE_ITEMS)
            break;
        SettingStatus value_status = SettingStatus::Unusable;
        g_value[0] = '\0';
        // No data buffer was passed, so only the name can have been too long. The value is still
        // visited, with an empty name, and the walk goes on.
        if (error == ERROR_MORE_DATA) {
            g_listed_name[0] = '\0';
            value_problem(value_why, key, "", "a name longer than 16383 bytes");
        } else if (error != ERROR_SUCCESS) {
            // Uses `why` rather than `value_why`: this error ends the listing and decides the
            // returned status, so it replaces any reason noted for a single value.
            system_problem(why, key, nullptr, error);
            status = SettingStatus::Unusable;
            break;
        } else if (type != REG_SZ) {
            type_problem(value_why, key, g_listed_name, type, "a string");
        } else {
            value_status = read_text(handle, key, g_listed_name, g_value, sizeof g_value, value_why);
            // Deleted between the listing and the read: no longer a value.
            if (value_status == SettingStatus::Missing)
                continue;
        }
        if (value_status == SettingStatus::Unusable)
            noted = true;
        visit(context, g_listed_name, value_status, g_value);
    }
    RegCloseKey(handle);
    return status;
}

void settings_for_each_name(const char* key, void (*visit)(void* context, const char* name), void* context) {
    HKEY handle;
    if (open_key(key, &handle, nullptr) != SettingStatus::Found)
        return;
    for (DWORD index = 0;; ++index) {
        DWORD name_size = kNameCapacity;
        LONG error = RegEnumValueA(handle, index, g_listed_name, &name_size, nullptr, nullptr, nullptr, nullptr);
        if (error == ERROR_NO_MORE_ITEMS || (error != ERROR_SUCCESS && error != ERROR_MORE_DATA))
            break;
        // A name too long for the buffer is skipped and the walk continues, whereas
        // settings_for_each_value visits it as Unusable.
        if (error == ERROR_SUCCESS)
            visit(context, g_listed_name);
    }
    RegCloseKey(handle);
}

const char* settings_source() {
    return "HKEY_LOCAL_MACHINE";
}

void settings_for_each_key(const char* parent, void (*visit)(void* context, const char* key), void* context) {
    HKEY handle;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, parent, 0, KEY_ENUMERATE_SUB_KEYS, &handle) != ERROR_SUCCESS)
        return;
    char name[256];
    // Room for a parent of 255 bytes, a backslash, a name of 255 bytes and the terminator: 255 + 1
    // + 255 + 1 = 512.
    char key[512];
    for (DWORD index = 0;; ++index) {
        DWORD size = sizeof name;
        LONG error = RegEnumKeyExA(handle, index, name, &size, nullptr, nullptr, nullptr, nullptr);
        // A name that does not fit is passed over, since a cut one would name another key.
        if (error == ERROR_MORE_DATA)
            continue;
        if (error != ERROR_SUCCESS)
            break;
        snprintf(key, sizeof key, "%s\\%s", parent, name);
        visit(context, key);
    }
    RegCloseKey(handle);
}

// Nothing is cached between calls, so the next lookup sees the registry as it then stands.
void settings_forget() {}
