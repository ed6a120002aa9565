#include "common/log.h"

#include <cstdio>
#include <cstring>

#include "common/strings.h"

void log_line(const char* object, const char* text) {
    log_line(object, text, "");
}

void log_line(const char* object, const char* what, const char* detail) {
    // One write for the whole line, so that the lines of requests that end
    // at the same moment do not mingle in the log.
    char line[2048];
    snprintf(line, sizeof line, "tovanel: %s: %s%s\n", object, what, detail);
    fputs(line, stderr);
    fflush(stderr);
}

void log_quote(char* out, size_t capacity, const char* text) {
    static const size_t kMostShown = 80;
    if (capacity < 3) {
        if (capacity > 0)
            out[0] = '\0';
        return;
    }
    size_t length = std::strlen(text);
    if (length > kMostShown)
        length = kMostShown;
    out[0] = '"';
    size_t n = 1 + copy_shown(out + 1, capacity - 2, text, length);
    out[n++] = '"';
    out[n] = '\0';
}
