/*
 * Copies, splits, compares and checks short texts without allocating: results go into the caller's
 * buffers or point into the caller's own text. Letters are folded and classed by the ASCII
 * helpers, so the locale has no say. TextBuilder carries its write position from call to call, and
 * its other add methods all end in the one that takes a length, where cutting and terminating are
 * done.
 */
#include "common/strings.h"

#include <cstring>

void copy_cut(char* dest, size_t capacity, const char* value) {
    size_t length = std::strlen(value);
    // The capacity must be at least 1, as the terminator takes a byte: with 4, "abcd" is cut to
    // "abc".
    if (length >= capacity)
        length = capacity - 1;
    std::memcpy(dest, value, length);
    dest[length] = '\0';
}

bool copy_whole(char* dest, size_t capacity, const char* value) {
    size_t length = std::strlen(value);
    // An equal length is already too long, since the terminator needs a byte as well. Returning
    // here leaves `dest` untouched.
    if (length >= capacity)
        return false;
    std::memcpy(dest, value, length + 1);
    return true;
}

int hex_digit_value(char c) {
    if (is_ascii_digit(c))
        return c - '0';
    unsigned char folded = ascii_fold(static_cast<unsigned char>(c));
    if (folded >= 'a' && folded <= 'f')
        return folded - 'a' + 10;
    return -1;
}

bool next_list_entry(const char** cursor, const char** entry, size_t* length) {
    const char* p = *cursor;
    // Skipping every separator first means that empty entries are not reported: "a,, b" gives "a",
    // then "b".
    while (*p == ',' || is_white(*p))
        ++p;
    if (*p == '\0') {
        *cursor = p;
        return false;
    }
    const char* end = p;
    while (*end != '\0' && *end != ',' && !is_white(*end))
        ++end;
    *entry = p;
    *length = static_cast<size_t>(end - p);
    *cursor = end;
    return true;
}

void trim_white(const char** start, const char** end) {
    while (*start < *end && is_white(**start))
        ++*start;
    // Stops at the new start, so a text of nothing but white space ends as an empty range.
    while (*end > *start && is_white((*end)[-1]))
        --*end;
}

bool same_ascii_nocase(const char* a, size_t a_length, const char* b, size_t b_length) {
    if (a_length != b_length)
        return false;
    // Most names come spelt alike: a plain compare settles those at once.
    if (std::memcmp(a, b, a_length) == 0)
        return true;
    for (size_t i = 0; i < a_length; ++i) {
        if (ascii_fold(static_cast<unsigned char>(a[i])) != ascii_fold(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

bool equals_ascii_nocase(const char* a, const char* b) {
    return same_ascii_nocase(a, std::strlen(a), b, std::strlen(b));
}

bool is_domain_name(const char* text, size_t length) {
    static const size_t kMaxDomainLength = 253;
    if (length == 0 || length > kMaxDomainLength || !is_ascii_alnum(text[0]))
        return false;
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (!is_ascii_alnum(c) && c != '.' && c != '-')
            return false;
    }
    return true;
}

size_t copy_shown(char* out, size_t capacity, const char* text, size_t length) {
    if (capacity == 0)
        return 0;
    size_t n = 0;
    for (size_t i = 0; i < length && n + 1 < capacity; ++i) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control bytes
        // without this cast.
        unsigned char c = static_cast<unsigned char>(text[i]);
        out[n++] = (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
    }
    out[n] = '\0';
    return n;
}

TextBuilder::TextBuilder(char* out, size_t capacity) : out_(out), capacity_(capacity), length_(0), cut_(false) {
    if (capacity_ > 0)
        out_[0] = '\0';
}

TextBuilder& TextBuilder::add(const char* text, size_t length) {
    // One byte is kept back for the terminator: a capacity of 8 with 5 bytes written leaves room
    // for 2.
    size_t room = capacity_ > length_ ? capacity_ - length_ - 1 : 0;
    if (length > room) {
        length = room;
        cut_ = true;
    }
    if (capacity_ == 0)
        return *this;
    std::memcpy(out_ + length_, text, length);
    length_ += length;
    out_[length_] = '\0';
    return *this;
}

TextBuilder& TextBuilder::add(const char* text) {
    return add(text, std::strlen(text));
}

TextBuilder& TextBuilder::add(char c) {
    return add(&c, 1);
}

TextBuilder& TextBuilder::add_number(long long value, int min_digits) {
    char digits[24];
    size_t count = 0;
    bool negative = value < 0;
    // Subtracting as unsigned also works for the lowest long long, whose magnitude does not fit
    // the signed type.
    unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value) : value;
    // As printf pads: the sign counts toward the width.
    int padded = negative ? min_digits - 1 : min_digits;
    // Digits are laid down from the back of the array, lowest first; the body runs once even for
    // zero, which gives "0".
    do {
        digits[sizeof digits - 1 - count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude > 0);
    // Padding stops one byte short of the array to leave a place for the sign. For -5 with
    // `min_digits` 3, `padded` is 2, so "05" becomes "-05".
    while (count < sizeof digits - 1 && static_cast<int>(count) < padded)
        digits[sizeof digits - 1 - count++] = '0';
    if (negative)
        digits[sizeof digits - 1 - count++] = '-';
    return add(digits + sizeof digits - count, count);
}

const char* path_last_part(const char* path) {
    const char* last = path;
    for (const char* p = path; *p; ++p) {
        if (*p == '/' || *p == '\\')
            last = p + 1;
    }
    // Points into `path` itself, and at its terminator when the path ends in a separator.
    return last;
}
