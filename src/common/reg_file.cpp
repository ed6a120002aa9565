#include "common/reg_file.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "common/strings.h"

namespace {

const char kHeader[] = "Windows Registry Editor Version 5.00";
const char kMachineRoot[] = "HKEY_LOCAL_MACHINE\\";

struct Line {
    const char* start;
    size_t length;
    size_t number;
    bool continuation;  // belongs to the value of a line before it
};

struct Cursor {
    const char* p;
    const char* end;
    size_t number;
    bool continued;
};

Cursor begin(const char* text, size_t length) {
    Cursor cursor = {text, text + length, 0, false};
    // An export written as UTF-8 may start with a byte order mark.
    if (length >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0)
        cursor.p += 3;
    return cursor;
}

// The next line without its blanks at either end or its CR. A line other
// than a section or comment that ends with "\" goes on in the next line, as
// long hex values do.
bool next_line(Cursor* cursor, Line* line) {
    if (cursor->p >= cursor->end)
        return false;
    const char* p = cursor->p;
    const char* stop = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(cursor->end - p)));
    const char* line_end = stop ? stop : cursor->end;
    cursor->p = stop ? stop + 1 : cursor->end;
    while (line_end > p && (line_end[-1] == '\r' || line_end[-1] == ' ' || line_end[-1] == '\t'))
        --line_end;
    while (p < line_end && (*p == ' ' || *p == '\t'))
        ++p;
    line->start = p;
    line->length = static_cast<size_t>(line_end - p);
    line->number = ++cursor->number;
    line->continuation = cursor->continued;
    bool section_or_comment = !line->continuation && line->length > 0 && (*p == '[' || *p == ';');
    cursor->continued = line->length > 0 && line_end[-1] == '\\' && !section_or_comment;
    return true;
}

// Moves the cursor past the header line. On false, `fault` is the line that
// should have been the header.
bool skip_header(Cursor* cursor, size_t* fault) {
    Line line;
    while (next_line(cursor, &line)) {
        if (line.length == 0)
            continue;
        *fault = line.number;
        return line.length == sizeof kHeader - 1 && std::memcmp(line.start, kHeader, line.length) == 0;
    }
    *fault = 1;
    return false;
}

// The closing quote of a string whose text starts at p; null when the line
// ends first.
const char* closing_quote(const char* p, const char* end) {
    for (; p < end; ++p) {
        if (*p == '"')
            return p;
        if (*p == '\\' && p + 1 < end && (p[1] == '\\' || p[1] == '"'))
            ++p;
    }
    return nullptr;
}

// Yields the characters of a name, folded, with escapes undone where the
// name is written as in the file.
struct NameReader {
    const char* p;
    const char* end;
    bool escaped;

    int next() {
        if (p >= end)
            return -1;
        char c = *p++;
        if (escaped && c == '\\' && p < end && (*p == '\\' || *p == '"'))
            c = *p++;
        return ascii_fold(static_cast<unsigned char>(c));
    }
};

bool same_name(NameReader a, NameReader b) {
    for (;;) {
        int x = a.next();
        if (x != b.next())
            return false;
        if (x < 0)
            return true;
    }
}

uint32_t name_hash(NameReader name) {
    uint32_t hash = 2166136261u;
    for (int c; (c = name.next()) >= 0;)
        hash = (hash ^ static_cast<uint32_t>(c)) * 16777619u;
    return hash;
}

bool read_dword(const char* p, const char* end, unsigned long* out) {
    static const char kPrefix[] = "dword:";
    size_t prefix_length = sizeof kPrefix - 1;
    if (static_cast<size_t>(end - p) != prefix_length + 8 ||
        !same_ascii_nocase(p, prefix_length, kPrefix, prefix_length))
        return false;
    unsigned long value = 0;
    for (p += prefix_length; p < end; ++p) {
        unsigned char c = ascii_fold(static_cast<unsigned char>(*p));
        int digit = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
        if (digit < 0)
            return false;
        value = value * 16 + static_cast<unsigned long>(digit);
    }
    *out = value;
    return true;
}

struct ValueLine {
    RegValue value;
    bool deleted;
    bool unterminated;  // a quoted string runs to the end of the line
};

// A line that starts with a quoted name, or with "@" for the key's default
// value (whose name is empty). False when the name is unterminated.
bool parse_value_line(const Line& line, ValueLine* out) {
    const char* p = line.start;
    const char* end = line.start + line.length;
    RegValue& value = out->value;
    value = RegValue{RegValueType::Other, line.number, p, 0, nullptr, 0, 0};
    out->deleted = false;
    out->unterminated = false;
    if (*p == '@') {
        ++p;
    } else {
        const char* quote = closing_quote(p + 1, end);
        if (!quote) {
            out->unterminated = true;
            return false;
        }
        value.name = p + 1;
        value.name_length = static_cast<size_t>(quote - value.name);
        p = quote + 1;
    }
    // Without "=" after the name the line is no value the program can take,
    // yet it names one: all after the name is its data, of no known type.
    bool assigns = p < end && *p == '=';
    if (assigns)
        ++p;
    value.data = p;
    value.data_length = static_cast<size_t>(end - p);
    if (!assigns)
        return true;
    if (p < end && *p == '"') {
        const char* quote = closing_quote(p + 1, end);
        out->unterminated = quote == nullptr;
        if (quote && quote + 1 == end) {
            value.type = RegValueType::String;
            value.data = p + 1;
            value.data_length = static_cast<size_t>(quote - value.data);
        }
    } else if (end - p == 1 && *p == '-') {
        out->deleted = true;
    } else if (read_dword(p, end, &value.dword)) {
        value.type = RegValueType::Dword;
    }
    return true;
}

// How a section's key relates to HKEY_LOCAL_MACHINE\key_path.
enum class Relation { None, Same, Above, Below };

Relation relate(const char* name, size_t length, const char* key_path) {
    size_t root_length = sizeof kMachineRoot - 1;
    size_t full_length = root_length + std::strlen(key_path);
    auto full_at = [&](size_t i) { return i < root_length ? kMachineRoot[i] : key_path[i - root_length]; };
    size_t common = length < full_length ? length : full_length;
    for (size_t i = 0; i < common; ++i) {
        if (ascii_fold(static_cast<unsigned char>(name[i])) != ascii_fold(static_cast<unsigned char>(full_at(i))))
            return Relation::None;
    }
    if (length == full_length)
        return Relation::Same;
    if (length < full_length)
        return full_at(length) == '\\' ? Relation::Above : Relation::None;
    return name[full_length] == '\\' ? Relation::Below : Relation::None;
}

struct Section {
    bool well_formed;
    bool deleted;  // [-KEY]: the key and every key below it
    Relation relation;
};

Section parse_section(const Line& line, const char* key_path) {
    if (line.length < 2 || line.start[line.length - 1] != ']')
        return {false, false, Relation::None};
    const char* name = line.start + 1;
    size_t length = line.length - 2;
    bool deleted = length > 0 && *name == '-';
    if (deleted) {
        ++name;
        --length;
    }
    return {true, deleted, relate(name, length, key_path)};
}

bool is_hex_data(const Line& line) {
    for (size_t i = 0; i < line.length; ++i) {
        char c = line.start[i];
        bool last = i + 1 == line.length;
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != ',' && c != ' ' && c != '\t' && !(last && c == '\\'))
            return false;
    }
    return true;
}

bool starts_value_line(const Line& line) {
    return line.length > 0 && (line.start[0] == '"' || line.start[0] == '@');
}

RegValue missing_value() {
    return RegValue{RegValueType::Missing, 0, nullptr, 0, nullptr, 0, 0};
}

// One value line of the listed key, kept until the whole text is read.
struct Entry {
    Line line;
    NameReader name;
    uint32_t hash;
    bool deleted;
};

Entry g_entries[kRegFileMaxKeyValues];

bool same_entry_name(const Entry& a, const Entry& b) {
    return a.hash == b.hash && same_name(a.name, b.name);
}

}  // namespace

size_t reg_file_check(const char* text, size_t length, const char** problem) {
    if (length >= 2 && ((text[0] == '\xFF' && text[1] == '\xFE') || (text[0] == '\xFE' && text[1] == '\xFF'))) {
        *problem = "UTF-16 text: the file must be saved as UTF-8 or ASCII";
        return 1;
    }
    Cursor cursor = begin(text, length);
    size_t fault = 0;
    if (!skip_header(&cursor, &fault)) {
        *problem = "no header line \"Windows Registry Editor Version 5.00\"";
        return fault;
    }
    Line line;
    while (next_line(&cursor, &line)) {
        if (line.continuation) {
            if (!is_hex_data(line)) {
                *problem = "a line continued with \"\\\" that is not hex data";
                return line.number;
            }
            continue;
        }
        if (line.length == 0)
            continue;
        if (line.start[0] == '[' && line.start[line.length - 1] != ']') {
            *problem = "unterminated section name";
            return line.number;
        }
        ValueLine value;
        if (starts_value_line(line) && (!parse_value_line(line, &value) || value.unterminated)) {
            *problem = "unterminated quoted string";
            return line.number;
        }
    }
    *problem = "";
    return 0;
}

RegValue reg_file_value(const char* text, size_t length, const char* key_path, const char* value_name) {
    RegValue found = missing_value();
    Cursor cursor = begin(text, length);
    size_t fault;
    if (!skip_header(&cursor, &fault))
        return found;
    NameReader wanted = {value_name, value_name + std::strlen(value_name), false};
    bool in_key = false;
    Line line;
    while (next_line(&cursor, &line)) {
        if (line.continuation || line.length == 0)
            continue;
        if (line.start[0] == '[') {
            Section section = parse_section(line, key_path);
            bool same_or_above = section.relation == Relation::Same || section.relation == Relation::Above;
            if (section.deleted && same_or_above)
                found = missing_value();
            in_key = section.well_formed && !section.deleted && section.relation == Relation::Same;
            continue;
        }
        ValueLine value;
        if (!in_key || !starts_value_line(line) || !parse_value_line(line, &value))
            continue;
        NameReader name = {value.value.name, value.value.name + value.value.name_length, true};
        if (same_name(name, wanted))
            found = value.deleted ? missing_value() : value.value;
    }
    return found;
}

long reg_file_unescape(const char* raw, size_t raw_length, char* out, size_t capacity) {
    if (capacity == 0)
        return -1;
    size_t length = 0;
    for (size_t i = 0; i < raw_length; ++i) {
        char c = raw[i];
        if (c == '\\' && i + 1 < raw_length && (raw[i + 1] == '\\' || raw[i + 1] == '"'))
            c = raw[++i];
        if (length + 1 >= capacity) {
            out[0] = '\0';
            return -1;
        }
        out[length++] = c;
    }
    out[length] = '\0';
    return static_cast<long>(length);
}

bool reg_file_parse_number(const char* text, size_t length, unsigned long* out) {
    const char* p = text;
    const char* end = text + length;
    while (p < end && (*p == ' ' || *p == '\t'))
        ++p;
    const char* digits = p;
    unsigned long value = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        unsigned long digit = static_cast<unsigned long>(*p - '0');
        if (value > (ULONG_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    if (p == digits)
        return false;
    while (p < end && (*p == ' ' || *p == '\t'))
        ++p;
    if (p != end)
        return false;
    *out = value;
    return true;
}

RegKeyListing reg_file_list_values(const char* text, size_t length, const char* key_path,
                                   void (*visit)(void* context, const RegValue& value), void* context) {
    Cursor cursor = begin(text, length);
    size_t fault;
    if (!skip_header(&cursor, &fault))
        return RegKeyListing::Missing;
    size_t count = 0;
    bool key_seen = false;
    bool too_many = false;
    bool in_key = false;
    Line line;
    while (next_line(&cursor, &line)) {
        if (line.continuation || line.length == 0)
            continue;
        if (line.start[0] == '[') {
            Section section = parse_section(line, key_path);
            in_key = false;
            if (!section.well_formed || section.relation == Relation::None)
                continue;
            if (section.deleted) {
                if (section.relation != Relation::Below) {
                    count = 0;
                    key_seen = false;
                    too_many = false;
                }
                continue;
            }
            // An import creates every key above the one a section names.
            key_seen = key_seen || section.relation != Relation::Above;
            in_key = section.relation == Relation::Same;
            continue;
        }
        ValueLine value;
        if (!in_key || !starts_value_line(line) || !parse_value_line(line, &value))
            continue;
        if (count == kRegFileMaxKeyValues) {
            too_many = true;
            continue;
        }
        NameReader name = {value.value.name, value.value.name + value.value.name_length, true};
        g_entries[count++] = Entry{line, name, name_hash(name), value.deleted};
    }
    if (!key_seen)
        return RegKeyListing::Missing;
    if (too_many)
        return RegKeyListing::TooManyValues;

    // A value is created by a definition that follows no live one of its
    // name, and lives on, with its last definition, unless deleted later.
    for (size_t i = 0; i < count; ++i) {
        if (g_entries[i].deleted)
            continue;
        bool creates = true;
        for (size_t j = i; j-- > 0;) {
            if (same_entry_name(g_entries[j], g_entries[i])) {
                creates = g_entries[j].deleted;
                break;
            }
        }
        if (!creates)
            continue;
        size_t last = i;
        bool survives = true;
        for (size_t j = i + 1; j < count && survives; ++j) {
            if (same_entry_name(g_entries[j], g_entries[i])) {
                survives = !g_entries[j].deleted;
                last = j;
            }
        }
        ValueLine value;
        if (survives && parse_value_line(g_entries[last].line, &value))
            visit(context, value.value);
    }
    return RegKeyListing::Listed;
}

bool reg_file_find(const char* text, size_t length, const char* key_path, const char* value_name, char* out,
                   size_t capacity) {
    return reg_value_text(reg_file_value(text, length, key_path, value_name), out, capacity);
}

bool reg_value_text(const RegValue& value, char* out, size_t capacity) {
    if (capacity == 0)
        return false;
    if (value.type == RegValueType::String)
        return reg_file_unescape(value.data, value.data_length, out, capacity) >= 0;
    if (value.type != RegValueType::Dword)
        return false;
    char digits[16];
    size_t count = 0;
    unsigned long number = value.dword;
    do {
        digits[count++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number > 0);
    if (count + 1 > capacity)
        return false;
    for (size_t i = 0; i < count; ++i)
        out[i] = digits[count - 1 - i];
    out[count] = '\0';
    return true;
}
