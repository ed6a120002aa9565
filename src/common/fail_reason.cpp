/*
 * Formats failure reasons into a caller's fixed array, bounded by its size, so an overlong text is
 * cut but still terminated.
 */
#include "common/fail_reason.h"

#include <cstdarg>
#include <cstdio>

void fail_reason_detail(FailReason* why, const char* what, const char* path, const char* detail) {
    if (why)
        snprintf(why->text, sizeof why->text, "%s %s: %s", what, path, detail);
}

void fail_reason_format(FailReason* why, const char* format, ...) {
    if (!why)
        return;
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(why->text, sizeof why->text, format, arguments);
    va_end(arguments);
}
