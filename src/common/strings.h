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

/// Compares whole strings, folding only A-Z onto a-z.
bool equals_ascii_nocase(const char* a, const char* b);
