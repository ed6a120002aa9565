#pragma once

#include <cstddef>

/// Copies `value` into `dest`, cut to fit `capacity`.
void copy_cut(char* dest, size_t capacity, const char* value);

/// Copies `value` into `dest` only when it fits whole; returns whether it did.
/// For paths, which must never be cut: a cut path names another file.
bool copy_whole(char* dest, size_t capacity, const char* value);

/// Folds A-Z onto a-z and leaves every other byte.
inline unsigned char ascii_fold(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

/// Letters and digits of ASCII only, whatever the locale says.
inline bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

inline bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

/// Space and tab: the blanks inside a header line or a value.
inline bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

/// Blanks and line ends (CR, LF): what may surround and separate the entries
/// of a setting, which an administrator may spread over lines.
inline bool is_white(char c) {
    return is_blank(c) || c == '\r' || c == '\n';
}

/// A run of bytes inside a longer text, not terminated.
struct Span {
    const char* start;
    size_t length;
};

inline Span span_between(const char* start, const char* end) {
    return {start, static_cast<size_t>(end - start)};
}

inline const char* span_end(Span s) {
    return s.start + s.length;
}

/// The value of a hex digit in either case, or -1 for any other byte.
int hex_digit_value(char c);

/// Steps through a list whose entries are separated by commas or white
/// space (space, tab, CR, LF), as the settings' lists are written: false at
/// its end, else the next entry in `entry` and `length`.
bool next_list_entry(const char** cursor, const char** entry, size_t* length);

/// Narrows [*start, *end) to leave out white space (space, tab, CR, LF) at
/// either end.
void trim_white(const char** start, const char** end);

/// Compares two byte runs, folding only A-Z onto a-z.
bool same_ascii_nocase(const char* a, size_t a_length, const char* b, size_t b_length);

/// Whether `text` starts with the `length` bytes of `prefix`, folding only
/// A-Z onto a-z. Stops at the first byte that differs, so `text` may be a
/// shorter terminated string.
inline bool starts_with_ascii_nocase(const char* text, const char* prefix, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (ascii_fold(static_cast<unsigned char>(text[i])) != ascii_fold(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

/// Compares whole strings, folding only A-Z onto a-z.
bool equals_ascii_nocase(const char* a, const char* b);

/// Whether `text` is a domain or host name as mail uses it: letters, digits,
/// "." and "-", starting with a letter or digit, at most 253 bytes. No "_":
/// it has no place in a host name, and a relay may refuse it.
bool is_domain_name(const char* text, size_t length);

/// Copies at most `length` bytes of `text` for one log line: every control
/// byte (below 0x20, and 0x7F) becomes "?", and the copy is cut to fit
/// `capacity`. Returns the length written.
size_t copy_shown(char* out, size_t capacity, const char* text, size_t length);

/// What follows the last "/" or "\\" of `path`: the gateway's own paths
/// may use both on Windows, and old browsers send a file's whole path.
const char* path_last_part(const char* path);

/// Writes a text into a fixed buffer piece by piece, always terminated and
/// cut to fit as snprintf cuts: for the names and lines that every request
/// builds, where snprintf's cost shows.
class TextBuilder {
  public:
    TextBuilder(char* out, size_t capacity);
    TextBuilder& add(const char* text);
    TextBuilder& add(const char* text, size_t length);
    TextBuilder& add(char c);
    /// Decimal digits, with zeros before them up to `min_digits`, as "%0*lld".
    TextBuilder& add_number(long long value, int min_digits = 1);
    /// Whether something did not fit.
    bool cut() const {
        return cut_;
    }

  private:
    char* out_;
    size_t capacity_;
    size_t length_;
    bool cut_;
};
