/*
 * Writes log lines to standard error and makes visitor text fit to stand in them. The shorter
 * log_line and log_quote only forward to the fuller functions. Neither log_line quotes what it is
 * given, so visitor text has to go through the quoting first.
 */
#include "common/log.h"

#include <cstdio>
#include <cstring>

#include "common/strings.h"
#include "common/utf8.h"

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

void log_quote_bytes(char* out, size_t capacity, const char* text, size_t length) {
    static const size_t kMostShown = 80;
    char shown[kQuotedCapacity];
    size_t n = 0;
    shown[n++] = '"';
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t at = 0;
    while (at < length) {
        unsigned char c = bytes[at];
        size_t size = utf8_sequence_length(bytes + at, length - at);
        // The limit counts input bytes and is checked before a character is taken: after 79 bytes
        // a two-byte character is left out whole. A "?" is never longer than what it replaces, so
        // quotes, dots and terminator bring the total to 86 at most.
        if (at + (size == 0 ? 1 : size) > kMostShown)
            break;
        if (size == 0 || c == '"' || c == '\\' || utf8_is_hidden_mark(bytes + at, size)) {
            shown[n++] = '?';
            at += size == 0 ? 1 : size;
            continue;
        }
        for (size_t i = 0; i < size; ++i)
            shown[n++] = static_cast<char>(bytes[at + i]);
        at += size;
    }
    shown[n++] = '"';
    if (at < length) {
        shown[n++] = '.';
        shown[n++] = '.';
        shown[n++] = '.';
    }
    shown[n] = '\0';
    copy_cut(out, capacity, shown);
}

void log_quote(char* out, size_t capacity, const char* text) {
    log_quote_bytes(out, capacity, text, std::strlen(text));
}
