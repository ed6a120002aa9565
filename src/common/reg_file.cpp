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

const uint32_t kHashStart = 2166136261u;

uint32_t hash_step(uint32_t hash, unsigned char c) {
    return (hash ^ ascii_fold(c)) * 16777619u;
}

// The closing quote of a string whose text starts at p; null when the line
// ends first. A quote after an odd run of "\" is escaped: the run's pairs
// stand for a "\" each, and its last one escapes the quote.
const char* closing_quote(const char* p, const char* end) {
    const char* start = p;
    while (p < end) {
        p = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
        if (!p)
            return nullptr;
        size_t run = 0;
        while (p - run > start && p[-1 - static_cast<ptrdiff_t>(run)] == '\\')
            ++run;
        if (run % 2 == 0)
            return p;
        ++p;
    }
    return nullptr;
}

// The same for a name, with the hash of the name as same_name reads it
// (folded, escapes undone), found in the same pass.
const char* closing_quote_of_name(const char* p, const char* end, uint32_t* hash) {
    uint32_t h = kHashStart;
    for (; p < end; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"') {
            *hash = h;
            return p;
        }
        if (c == '\\' && p + 1 < end && (p[1] == '\\' || p[1] == '"'))
            c = static_cast<unsigned char>(*++p);
        h = hash_step(h, c);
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
    uint32_t name_hash;  // folded, escapes undone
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
    out->name_hash = kHashStart;
    out->deleted = false;
    out->unterminated = false;
    if (*p == '@') {
        ++p;
    } else {
        const char* quote = closing_quote_of_name(p + 1, end, &out->name_hash);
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
    // A related key parts from ours at a "\": looked at first, since most
    // sections in a file name other keys.
    Relation relation = length == full_length  ? Relation::Same
                        : length < full_length ? Relation::Above
                                               : Relation::Below;
    if ((relation == Relation::Above && full_at(length) != '\\') ||
        (relation == Relation::Below && name[full_length] != '\\'))
        return Relation::None;
    size_t common = length < full_length ? length : full_length;
    size_t in_root = common < root_length ? common : root_length;
    if (!same_ascii_nocase(name, in_root, kMachineRoot, in_root) ||
        !same_ascii_nocase(name + in_root, common - in_root, key_path, common - in_root))
        return Relation::None;
    return relation;
}

RegIndexSection parse_section(const Line& line) {
    RegIndexSection section = {line.start, 0, false, false, 0};
    if (line.length < 2 || line.start[line.length - 1] != ']')
        return section;
    section.name = line.start + 1;
    section.length = line.length - 2;
    section.well_formed = true;
    section.deleted = section.length > 0 && *section.name == '-';
    if (section.deleted) {
        ++section.name;
        --section.length;
    }
    return section;
}

Relation relation_of(const RegIndexSection& section, const char* key_path) {
    return section.well_formed ? relate(section.name, section.length, key_path) : Relation::None;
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

NameReader name_of(const RegIndexValue& value) {
    return NameReader{value.value.name, value.value.name + value.value.name_length, true};
}

void note_fault(size_t* fault, const char** problem, size_t line, const char* what) {
    if (*fault != 0)
        return;
    *fault = line;
    *problem = what;
}

// One pass over the text: every section line and every value line that
// follows the header go to `sink` in file order, and the first line that an
// import cannot take is returned (0 when none is), with `problem` saying
// what is wrong. Lines after a fault are still read, as an import that skips
// them would.
template <typename Sink>
size_t walk_text(const char* text, size_t length, Sink& sink, const char** problem) {
    size_t fault = 0;
    *problem = "";
    if (length >= 2 && ((text[0] == '\xFF' && text[1] == '\xFE') || (text[0] == '\xFE' && text[1] == '\xFF')))
        note_fault(&fault, problem, 1, "UTF-16 text: the file must be saved as UTF-8 or ASCII");
    Cursor cursor = begin(text, length);
    size_t header_fault = 0;
    if (!skip_header(&cursor, &header_fault)) {
        note_fault(&fault, problem, header_fault, "no header line \"Windows Registry Editor Version 5.00\"");
        return fault;
    }
    Line line;
    while (next_line(&cursor, &line)) {
        if (line.continuation) {
            if (!is_hex_data(line))
                note_fault(&fault, problem, line.number, "a line continued with \"\\\" that is not hex data");
            continue;
        }
        if (line.length == 0)
            continue;
        if (line.start[0] == '[') {
            RegIndexSection section = parse_section(line);
            if (!section.well_formed)
                note_fault(&fault, problem, line.number, "unterminated section name");
            sink.section(section);
            continue;
        }
        if (!starts_value_line(line))
            continue;
        ValueLine parsed;
        bool named = parse_value_line(line, &parsed);
        if (!named || parsed.unterminated)
            note_fault(&fault, problem, line.number, "unterminated quoted string");
        if (!named)
            continue;
        sink.value(RegIndexValue{parsed.value, parsed.deleted, parsed.name_hash});
    }
    return fault;
}

// The same sections and values from an index that walk_text filled.
template <typename Sink>
void walk_index(const RegIndex& index, Sink& sink) {
    for (size_t i = 0; i < index.section_count; ++i) {
        const RegIndexSection& section = index.sections[i];
        sink.section(section);
        size_t end = i + 1 < index.section_count ? index.sections[i + 1].first_value : index.value_count;
        for (size_t v = section.first_value; v < end; ++v)
            sink.value(index.values[v]);
    }
}

struct NoSink {
    void section(const RegIndexSection&) {}
    void value(const RegIndexValue&) {}
};

// Keeps what a lookup can use: the values of live sections. A text with
// more than the index holds leaves it incomplete.
struct IndexBuilder {
    RegIndex* index;
    bool in_live_section;

    void section(const RegIndexSection& section) {
        in_live_section = false;
        if (index->section_count == kRegIndexSections) {
            index->complete = false;
            return;
        }
        RegIndexSection& kept = index->sections[index->section_count++];
        kept = section;
        kept.first_value = index->value_count;
        in_live_section = section.well_formed && !section.deleted;
    }
    void value(const RegIndexValue& value) {
        if (!in_live_section || !index->complete)
            return;
        if (index->value_count == kRegIndexValues) {
            index->complete = false;
            return;
        }
        index->values[index->value_count++] = value;
    }
};

// The definition of one value that an import would leave.
struct ValueFinder {
    const char* key_path;
    NameReader wanted;
    bool in_key;
    RegValue found;

    void section(const RegIndexSection& section) {
        Relation relation = relation_of(section, key_path);
        if (section.deleted && (relation == Relation::Same || relation == Relation::Above))
            found = missing_value();
        in_key = section.well_formed && !section.deleted && relation == Relation::Same;
    }
    void value(const RegIndexValue& value) {
        if (in_key && same_name(name_of(value), wanted))
            found = value.deleted ? missing_value() : value.value;
    }
};

// One value line of the listed key, kept until the whole text is read.
RegIndexValue g_entries[kRegFileMaxKeyValues];

bool same_entry_name(const RegIndexValue& a, const RegIndexValue& b) {
    return a.name_hash == b.name_hash && same_name(name_of(a), name_of(b));
}

// The value lines of one key, and whether an import would create the key.
struct KeyLister {
    const char* key_path;
    size_t count;
    bool key_seen;
    bool too_many;
    bool in_key;

    void section(const RegIndexSection& section) {
        Relation relation = relation_of(section, key_path);
        in_key = false;
        if (relation == Relation::None)
            return;
        if (section.deleted) {
            if (relation != Relation::Below) {
                count = 0;
                key_seen = false;
                too_many = false;
            }
            return;
        }
        // An import creates every key above the one a section names.
        key_seen = key_seen || relation != Relation::Above;
        in_key = relation == Relation::Same;
    }
    void value(const RegIndexValue& value) {
        if (!in_key)
            return;
        if (count == kRegFileMaxKeyValues) {
            too_many = true;
            return;
        }
        g_entries[count++] = value;
    }

    RegKeyListing finish(void (*visit)(void* context, const RegValue& value), void* context) const {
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
            if (survives)
                visit(context, g_entries[last].value);
        }
        return RegKeyListing::Listed;
    }
};

ValueFinder value_finder(const char* key_path, const char* value_name) {
    NameReader wanted = {value_name, value_name + std::strlen(value_name), false};
    return ValueFinder{key_path, wanted, false, missing_value()};
}

}  // namespace

size_t reg_file_check(const char* text, size_t length, const char** problem) {
    NoSink sink;
    return walk_text(text, length, sink, problem);
}

size_t reg_index_build(const char* text, size_t length, RegIndex* index, const char** problem) {
    index->complete = true;
    index->section_count = 0;
    index->value_count = 0;
    IndexBuilder builder = {index, false};
    return walk_text(text, length, builder, problem);
}

RegValue reg_file_value(const char* text, size_t length, const char* key_path, const char* value_name) {
    ValueFinder finder = value_finder(key_path, value_name);
    const char* problem;
    walk_text(text, length, finder, &problem);
    return finder.found;
}

RegValue reg_index_value(const RegIndex& index, const char* key_path, const char* value_name) {
    ValueFinder finder = value_finder(key_path, value_name);
    walk_index(index, finder);
    return finder.found;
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
    KeyLister lister = {key_path, 0, false, false, false};
    const char* problem;
    walk_text(text, length, lister, &problem);
    return lister.finish(visit, context);
}

RegKeyListing reg_index_list_values(const RegIndex& index, const char* key_path,
                                    void (*visit)(void* context, const RegValue& value), void* context) {
    KeyLister lister = {key_path, 0, false, false, false};
    walk_index(index, lister);
    return lister.finish(visit, context);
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
