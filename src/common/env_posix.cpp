#include "common/env.h"

#include <cstdlib>
#include <cstring>

#include <strings.h>

extern char** environ;

static const char* find_value(const char* name) {
    if (const char* exact = std::getenv(name))
        return exact;
    size_t name_length = std::strlen(name);
    for (char** entry = environ; entry && *entry; ++entry) {
        if (strncasecmp(*entry, name, name_length) == 0 && (*entry)[name_length] == '=')
            return *entry + name_length + 1;
    }
    return nullptr;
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
