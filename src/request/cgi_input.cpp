/*
 * Interprets the announced length of a request body, reads the body into a terminated buffer and
 * drains input that is not wanted. One digit reader serves both length functions, which differ in
 * their ceiling and in how they treat a negative value.
 */
#include "request/cgi_input.h"

#include "common/text_stream.h"

namespace {

// Reads like the C library's atoi: leading white space, an optional sign,
// digits up to the first non-digit. Saturates at `ceiling` instead of
// overflowing. Returns false when there is no digit.
bool read_decimal(const char* text, uint64_t ceiling, uint64_t* value, bool* negative) {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    *negative = *p == '-';
    if (*p == '+' || *p == '-')
        ++p;
    *value = 0;
    bool any_digit = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        any_digit = true;
        uint64_t digit = static_cast<uint64_t>(*p - '0');
        *value = *value > (ceiling - digit) / 10 ? ceiling : *value * 10 + digit;
    }
    return any_digit;
}

}  // namespace

size_t parse_content_length(const char* text, size_t limit) {
    if (limit > kMaxBodyLength)
        limit = kMaxBodyLength;
    uint64_t value;
    bool negative;
    // The ceiling lies one above the limit, so a saturated value still compares as too large: with
    // a limit of 100, "250" goes 2, 25, then 101, and 100 is returned.
    if (!read_decimal(text, limit + 1, &value, &negative))
        return 0;
    // "-0" gives 0, "-5" the limit.
    if (negative)
        return value == 0 ? 0 : limit;
    return value > limit ? limit : static_cast<size_t>(value);
}

uint64_t announced_body_length(const char* text) {
    uint64_t value;
    bool negative;
    if (!read_decimal(text, UINT64_MAX, &value, &negative) || negative)
        return 0;
    return value;
}

size_t read_body(FileHandle input, size_t length, char* buffer, uint64_t* taken) {
    TextIn in;
    text_in_open(&in, input, length);
    // The buffer needs length + 1 bytes, as the terminator goes after a text of up to `length`
    // bytes.
    size_t got = text_read(&in, buffer, length);
    buffer[got] = '\0';
    if (taken)
        *taken = in.taken;
    return got;
}

uint64_t discard_input(FileHandle input, uint64_t count) {
    char sink[4096];
    uint64_t dropped = 0;
    while (count > 0) {
        size_t ask = count < sizeof sink ? static_cast<size_t>(count) : sizeof sink;
        long got = file_read(input, sink, ask);
        // End of input and a read error both end the loop, and the bytes dropped so far are still
        // reported.
        if (got <= 0)
            break;
        count -= static_cast<uint64_t>(got);
        dropped += static_cast<uint64_t>(got);
    }
    return dropped;
}
