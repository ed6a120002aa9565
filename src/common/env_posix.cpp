#include "common/env.h"

#include <cstring>

#include "common/strings.h"

extern char** environ;

// One pass over the environment: the exact spelling wins wherever it stands,
// else the first that differs only in case. An entry that cannot be the name,
// by its first letter, is passed over at once.
static const char* find_value(const char* name) {
    size_t name_length = std::strlen(name);
    unsigned char first = ascii_fold(static_cast<unsigned char>(name[0]));
    const char* folded = nullptr;
    for (char** entry = environ; entry && *entry; ++entry) {
        const char* text = *entry;
        if (ascii_fold(static_cast<unsigned char>(text[0])) != first)
            continue;
        if (std::strncmp(text, name, name_length) == 0 && text[name_length] == '=')
            return text + name_length + 1;
        if (!folded && starts_with_ascii_nocase(text, name, name_length) && text[name_length] == '=')
            folded = text + name_length + 1;
    }
    return folded;
}

long env_get(const char* name, char* out, size_t capacity) {
    const char* value = find_value(name);
    if (!value)
        return -1;
    size_t length = std::strlen(value);
    size_t copied = length < capacity ? length : capacity - 1;
    std::memcpy(out, value, copied);
    out[copied] = '\0';
    return static_cast<long>(length);
}
