#pragma once

#include <cstddef>
#include <cstdint>

// The text of a registry export file: the header line
// "Windows Registry Editor Version 5.00", sections such as
// [HKEY_LOCAL_MACHINE\SOFTWARE\Vendor\Product], and value lines such as
// "Name"="text" (with \\ and \" as escapes), "Name"=dword:0000002a,
// "Name"=hex(7):41,00,... (continued on the next line after a trailing \) or
// "Name"=- (deleted on import). Lines starting with ";" are comments. Every
// function here works on the text alone; key paths are taken below
// HKEY_LOCAL_MACHINE, and key paths and value names are compared ignoring
// ASCII case, as the registry does.

/// Checks what an import needs of the text as a whole: the header line first
/// (blank lines and a UTF-8 byte order mark may come before it), every
/// section line closed by "]", every quoted string closed on its own line.
/// Returns 0 when none of these is wrong, else the number (from 1) of the
/// first line that is, with `problem` set to a fixed text saying what is wrong
/// ("unterminated quoted string").
size_t reg_file_check(const char* text, size_t length, const char** problem);

/// How a value is written.
enum class RegValueType {
    Missing,  ///< not defined, or deleted ("Name"=-, or its key with [-KEY])
    String,   ///< "text", nothing after the closing quote
    Dword,    ///< dword: and 8 hex digits
    Other,    ///< anything else: hex:, hex(2):, hex(7):, a malformed line ...
};

/// One definition of a value, pointing into the text it was found in.
struct RegValue {
    RegValueType type;
    size_t line;       ///< the number (from 1) of the line that defines it; 0 when Missing
    const char* name;  ///< the name as written between its quotes, escapes not undone
    size_t name_length;
    const char* data;  ///< String: as written between its quotes; Other: all after "="
    size_t data_length;
    unsigned long dword;  ///< Dword: its number
};

/// The definition of a value of `key_path` that an import would leave: the
/// last one, unless the value or its key was deleted after it. Missing also
/// when the text has no header line.
RegValue reg_file_value(const char* text, size_t length, const char* key_path, const char* value_name);

/// Copies text written between quotes to `out` with \\ and \" undone, and
/// terminates it. Returns the length of the text (which may hold byte 0), or
/// -1, leaving `out` empty where there is room for that, when it does not fit
/// in `capacity` with its terminator.
long reg_file_unescape(const char* raw, size_t raw_length, char* out, size_t capacity);

/// A number as a string value holds it: decimal digits, blanks (space, tab)
/// around them allowed, nothing else, no sign. Returns false for anything
/// else, and for a number over what an unsigned long holds.
bool reg_file_parse_number(const char* text, size_t length, unsigned long* out);

/// The most value lines of one key that reg_file_list_values takes. Each
/// line's name is compared with every other's; the bound keeps that short.
constexpr size_t kRegFileMaxKeyValues = 4096;

enum class RegKeyListing { Missing, Listed, TooManyValues };

/// Calls `visit` once for each value of `key_path` that an import would leave,
/// in the order the import would create them, with the value's last
/// definition. Returns Missing when the key (or, since an import creates
/// every key above it, a key below it) has no section after its last
/// deletion, TooManyValues without a call when the key's sections hold more
/// than kRegFileMaxKeyValues value lines, else Listed. Not reentrant: `visit`
/// must not list values itself.
RegKeyListing reg_file_list_values(const char* text, size_t length, const char* key_path,
                                   void (*visit)(void* context, const RegValue& value), void* context);

/// Copies a string value to `out` with its escapes undone; a dword value is
/// given as its decimal text. Returns false when the value is missing or of
/// another type, or when it does not fit in `capacity` with its terminator.
bool reg_value_text(const RegValue& value, char* out, size_t capacity);

/// Finds a string value as reg_file_value does and copies it to `out`; a
/// dword value is given as its decimal text. Returns false when the value is
/// missing or of another type, or when it does not fit in `capacity` with its
/// terminator.
bool reg_file_find(const char* text, size_t length, const char* key_path, const char* value_name, char* out,
                   size_t capacity);

/// A section line: the key path as written between "[" (or "[-") and "]".
struct RegIndexSection {
    const char* name;
    size_t length;
    bool well_formed;  ///< closed by "]"; a line that is not names no key
    bool deleted;      ///< [-KEY]: the key and every key below it
    size_t first_value;
};

/// A value line in a section.
struct RegIndexValue {
    RegValue value;
    bool deleted;  ///< "Name"=-
    uint32_t name_hash;
};

constexpr size_t kRegIndexSections = 256;
constexpr size_t kRegIndexValues = kRegFileMaxKeyValues;

/// A text parsed once, for a process that looks up many values: its
/// sections in file order, and the value lines of each section that neither
/// deletes its key nor is malformed. Points into the text.
struct RegIndex {
    bool complete;  ///< false: the text holds more than this; look up in the text instead
    size_t section_count;
    size_t value_count;
    RegIndexSection sections[kRegIndexSections];
    RegIndexValue values[kRegIndexValues];
};

/// Fills `index` from the text, checking it as reg_file_check does in the
/// same pass; returns what reg_file_check would.
size_t reg_index_build(const char* text, size_t length, RegIndex* index, const char** problem);

/// reg_file_value and reg_file_list_values over a complete index.
RegValue reg_index_value(const RegIndex& index, const char* key_path, const char* value_name);
RegKeyListing reg_index_list_values(const RegIndex& index, const char* key_path,
                                    void (*visit)(void* context, const RegValue& value), void* context);
