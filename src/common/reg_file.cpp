#include "common/reg_file.h"

#include <cstring>

#include "common/strings.h"

namespace {

struct Line {
    const char* start;
    size_t length;
};

bool next_line(const char** cursor, const char* end, Line* line) {
    if (*cursor >= end)
        return false;
    const char* p = *cursor;
    const char* stop = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* line_end = stop ? stop : end;
    *cursor = stop ? stop + 1 : end;
    while (line_end > p && (line_end[-1] == '\r' || line_end[-1] == ' ' || line_end[-1] == '\t'))
        --line_end;
    while (p < line_end && (*p == ' ' || *p == '\t'))
        ++p;
    line->start = p;
    line->length = static_cast<size_t>(line_end - p);
    return true;
}

bool same_nocase(const char* a, size_t a_length, const char* b) {
    return same_ascii_nocase(a, a_length, b, std::strlen(b));
}

// Reads a quoted string at *p (just past its opening quote) into out, which
// may be null to skip it. Returns the length, or -1 when it is unterminated
// or does not fit.
long read_quoted(const char** p, const char* end, char* out, size_t capacity) {
    size_t length = 0;
    bool fits = true;
    for (const char* q = *p; q < end; ++q) {
        char c = *q;
        if (c == '"') {
            *p = q + 1;
            if (out && fits)
                out[length] = '\0';
            return fits ? static_cast<long>(length) : -1;
        }
        if (c == '\\' && q + 1 < end && (q[1] == '\\' || q[1] == '"'))
            c = *++q;
        if (out) {
            if (length + 1 < capacity)
                out[length] = c;
            else
                fits = false;
        }
        ++length;
    }
    return -1;
}

bool read_dword(const char* p, const char* end, char* out, size_t capacity) {
    static const char kPrefix[] = "dword:";
    size_t prefix_length = sizeof kPrefix - 1;
    if (static_cast<size_t>(end - p) != prefix_length + 8 || !same_nocase(p, prefix_length, kPrefix))
        return false;
    unsigned long value = 0;
    for (p += prefix_length; p < end; ++p) {
        unsigned char c = ascii_fold(static_cast<unsigned char>(*p));
        int digit = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
        if (digit < 0)
            return false;
        value = value * 16 + static_cast<unsigned long>(digit);
    }
    char digits[16];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    if (count + 1 > capacity)
        return false;
    for (size_t i = 0; i < count; ++i)
        out[i] = digits[count - 1 - i];
    out[count] = '\0';
    return true;
}

bool is_machine_key(const char* name, size_t length, const char* key_path) {
    static const char kRoot[] = "HKEY_LOCAL_MACHINE\\";
    size_t root_length = sizeof kRoot - 1;
    return length > root_length && same_nocase(name, root_length, kRoot) &&
           same_nocase(name + root_length, length - root_length, key_path);
}

}  // namespace

bool reg_file_find(const char* text, size_t length, const char* key_path, const char* value_name, char* out,
                   size_t capacity) {
    static const char kHeader[] = "Windows Registry Editor Version 5.00";
    const char* cursor = text;
    const char* end = text + length;
    // An export written as UTF-8 may start with a byte order mark.
    if (length >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0)
        cursor += 3;

    Line line;
    bool have_header = false;
    while (next_line(&cursor, end, &line)) {
        if (line.length == 0)
            continue;
        have_header = line.length == sizeof kHeader - 1 && std::memcmp(line.start, kHeader, line.length) == 0;
        break;
    }
    if (!have_header || capacity == 0)
        return false;

    bool in_section = false;
    bool found = false;
    while (next_line(&cursor, end, &line)) {
        const char* p = line.start;
        const char* line_end = p + line.length;
        if (line.length >= 2 && *p == '[' && line_end[-1] == ']') {
            in_section = is_machine_key(p + 1, line.length - 2, key_path);
            continue;
        }
        if (!in_section || line.length == 0 || *p != '"')
            continue;
        ++p;
        const char* name_start = p;
        if (read_quoted(&p, line_end, nullptr, 0) < 0)
            continue;
        if (!same_nocase(name_start, static_cast<size_t>(p - 1 - name_start), value_name))
            continue;
        // The names asked for hold no backslash or quote, so the raw text
        // compares as it stands.
        if (p >= line_end || *p != '=')
            continue;
        ++p;
        if (p < line_end && *p == '"') {
            ++p;
            found = read_quoted(&p, line_end, out, capacity) >= 0;
        } else if (same_nocase(p, static_cast<size_t>(line_end - p), "-")) {
            found = false;  // Deleted on import.
        } else {
            found = read_dword(p, line_end, out, capacity);
        }
    }
    return found;
}
