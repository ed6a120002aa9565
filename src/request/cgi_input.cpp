#include "request/cgi_input.h"

#include "common/text_stream.h"

size_t parse_content_length(const char* text) {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool negative = *p == '-';
    if (*p == '+' || *p == '-')
        ++p;
    size_t value = 0;
    bool any_digit = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        any_digit = true;
        // Saturate instead of overflow: every larger value means the cap.
        if (value <= kMaxBodyLength)
            value = value * 10 + static_cast<size_t>(*p - '0');
    }
    if (!any_digit)
        return 0;
    if (negative)
        return value == 0 ? 0 : kMaxBodyLength;
    return value > kMaxBodyLength ? kMaxBodyLength : value;
}

size_t read_body(FileHandle input, size_t length, char* buffer) {
    TextIn in;
    text_in_open(&in, input, length);
    size_t got = text_read(&in, buffer, length);
    buffer[got] = '\0';
    return got;
}
