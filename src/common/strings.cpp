#include "common/strings.h"

#include <cstring>

void copy_cut(char* dest, size_t capacity, const char* value) {
    size_t length = std::strlen(value);
    if (length >= capacity)
        length = capacity - 1;
    std::memcpy(dest, value, length);
    dest[length] = '\0';
}

bool copy_whole(char* dest, size_t capacity, const char* value) {
    size_t length = std::strlen(value);
    if (length >= capacity)
        return false;
    std::memcpy(dest, value, length + 1);
    return true;
}

bool equals_ascii_nocase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        unsigned char x = ascii_fold(static_cast<unsigned char>(*a));
        if (x != ascii_fold(static_cast<unsigned char>(*b)))
            return false;
        if (x == '\0')
            return true;
    }
}
