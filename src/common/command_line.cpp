/*
 * Builds a Windows command line in the caller's buffer, the program name first, then each argument
 * after a space. The characters go through put, which stops storing when the room runs out but
 * lets the walk go on, so the check of fits at the end decides between a finished line and an
 * empty one.
 */
#include "common/command_line.h"

#include <cstring>

namespace {

struct LineWriter {
    char* out;
    size_t capacity;
    size_t used;
    bool fits;
};

void put(LineWriter* line, char c, size_t count = 1) {
    for (size_t i = 0; i < count; ++i) {
        // One byte stays free for the terminator: with capacity 4, three characters fit and a
        // fourth clears fits.
        if (line->used + 1 < line->capacity)
            line->out[line->used++] = c;
        else
            line->fits = false;
    }
}

bool needs_quotes(const char* arg) {
    return *arg == '\0' || std::strpbrk(arg, " \t\n\v\"") != nullptr;
}

void put_argument(LineWriter* line, const char* arg) {
    if (!needs_quotes(arg)) {
        // Without a quote anywhere, backslashes stand for themselves.
        for (const char* p = arg; *p; ++p)
            put(line, *p);
        return;
    }
    put(line, '"');
    for (const char* p = arg;; ++p) {
        size_t backslashes = 0;
        // The run is held back because the character after it decides whether it is doubled.
        while (*p == '\\') {
            ++backslashes;
            ++p;
        }
        if (*p == '\0') {
            // Doubled, so that the closing quote stays a closing quote.
            put(line, '\\', backslashes * 2);
            break;
        }
        if (*p == '"') {
            // One backslash before a quote becomes three: two read back as one, the third escapes
            // the quote.
            put(line, '\\', backslashes * 2 + 1);
            put(line, '"');
        } else {
            put(line, '\\', backslashes);
            put(line, *p);
        }
    }
    put(line, '"');
}

}  // namespace

bool command_line_build(const char* const* argv, char* out, size_t capacity) {
    if (capacity == 0)
        return false;
    out[0] = '\0';
    if (!argv[0] || std::strchr(argv[0], '"'))
        return false;

    LineWriter line{out, capacity, 0, true};
    put(&line, '"');
    for (const char* p = argv[0]; *p; ++p)
        put(&line, *p);
    put(&line, '"');
    for (const char* const* arg = argv + 1; *arg; ++arg) {
        put(&line, ' ');
        put_argument(&line, *arg);
    }
    if (!line.fits) {
        out[0] = '\0';
        return false;
    }
    out[line.used] = '\0';
    return true;
}
