/*
 * Writes the one-line JSON bodies of answers to scripts. Names in lists pass through
 * write_json_string, which does the escaping, while error codes are copied between fixed pieces of
 * text as they are.
 */
#include "pages/json_text.h"

#include <cstdint>
#include <cstdio>

#include "common/utf8.h"

namespace {

void write_json_list(TextOut* out, const char* const* items, size_t count) {
    text_puts(out, "[");
    for (size_t i = 0; i < count; ++i) {
        if (i > 0)
            text_puts(out, ",");
        write_json_string(out, items[i]);
    }
    text_puts(out, "]");
}

}  // namespace

void write_json_string(TextOut* out, const char* text) {
    text_puts(out, "\"");
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    // `run` marks the start of bytes not yet written that need no change. They go out in one piece
    // when an escape interrupts them or the text ends: a"b is written as a, then \", then b.
    const unsigned char* run = p;
    while (*p) {
        size_t length = 1;
        const char* escape = nullptr;
        char control[8];
        if (*p == '"') {
            escape = "\\\"";
        } else if (*p == '\\') {
            escape = "\\\\";
        } else if (*p < 0x20) {
            snprintf(control, sizeof control, "\\u%04x", static_cast<unsigned>(*p));
            escape = control;
        } else if (*p >= 0x80) {
            length = utf8_sequence_length(p, SIZE_MAX);
            if (length == 0) {
                escape = "\\ufffd";
                length = 1;
            }
        }
        if (escape) {
            text_write(out, reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
            text_puts(out, escape);
            // `p` moves on by the same length below, so the replaced bytes are in neither the old
            // run nor the new one.
            run = p + length;
        }
        p += length;
    }
    text_write(out, reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    text_puts(out, "\"");
}

void write_json_ok(TextOut* out) {
    text_puts(out, "{\"ok\":true}\n");
}

void write_json_ok_dropped(TextOut* out, const char* const* fields, size_t count) {
    text_puts(out, "{\"ok\":true,\"dropped\":");
    write_json_list(out, fields, count);
    text_puts(out, "}\n");
}

void write_json_error(TextOut* out, const char* code) {
    text_puts(out, "{\"ok\":false,\"error\":\"");
    // Written without escaping, so a code holding a quote or backslash would break the JSON.
    text_puts(out, code);
    text_puts(out, "\"}\n");
}

void write_json_error_retry(TextOut* out, const char* code) {
    text_puts(out, "{\"ok\":false,\"error\":\"");
    text_puts(out, code);
    text_puts(out, "\",\"retry\":true}\n");
}

void write_json_missing_fields(TextOut* out, const char* const* names, size_t count) {
    text_puts(out, "{\"ok\":false,\"error\":\"missing_fields\",\"fields\":");
    write_json_list(out, names, count);
    text_puts(out, "}\n");
}
