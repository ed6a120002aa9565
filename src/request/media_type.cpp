/*
 * Reads a Content-Type value in one forward pass over a zero-terminated string, with no allocation
 * and no state kept between calls. The boundary lookup checks the media type first, then steps
 * through the parameters. Each step ends on a ";" or the terminator, or the lookup gives up.
 */
#include "request/media_type.h"

#include <cstring>

#include "common/strings.h"

namespace {

const char* skip_blanks(const char* p) {
    while (is_blank(*p))
        ++p;
    return p;
}

// RFC 2046 bcharsnospace.
bool is_boundary_char(char c) {
    // strchr also finds the terminator of its set, so without the zero test a byte 0 would pass as
    // a boundary character.
    return is_ascii_alnum(c) || (c != '\0' && std::strchr("'()+_,-./:=?", c) != nullptr);
}

bool is_valid_boundary(const char* text, size_t length) {
    if (length == 0 || length > kMaxBoundaryLength || text[length - 1] == ' ')
        return false;
    for (size_t i = 0; i < length; ++i) {
        if (!is_boundary_char(text[i]) && text[i] != ' ')
            return false;
    }
    return true;
}

// One parameter value at `p`, unescaped into `value` (at most
// kMaxBoundaryLength + 1 bytes kept: any longer value is unusable as a
// boundary anyway). Returns the position after it, or nullptr when a quoted
// value does not end.
const char* read_value(const char* p, char* value, size_t* length) {
    static const size_t kKept = kMaxBoundaryLength + 1;
    *length = 0;
    if (*p != '"') {
        for (; *p != '\0' && *p != ';' && !is_blank(*p); ++p) {
            // The count goes on after storing stops: an 80-byte value leaves 71 bytes in the
            // buffer and a length of 80, which is_valid_boundary rejects before it indexes the
            // text.
            if (*length < kKept)
                value[*length] = *p;
            ++*length;
        }
        return p;
    }
    for (++p; *p != '"'; ++p) {
        // The escaped byte skips the loop's quote test; if the text ends after the backslash, the
        // zero test below stops the scan.
        if (*p == '\\')
            ++p;
        if (*p == '\0')
            return nullptr;
        if (*length < kKept)
            value[*length] = *p;
        ++*length;
    }
    return p + 1;
}

}  // namespace

bool media_type_is(const char* content_type, const char* type) {
    const char* start = skip_blanks(content_type);
    const char* end = std::strchr(start, ';');
    if (end == nullptr)
        end = start + std::strlen(start);
    while (end > start && is_blank(end[-1]))
        --end;
    return same_ascii_nocase(start, static_cast<size_t>(end - start), type, std::strlen(type));
}

bool multipart_boundary(const char* content_type, char* out, size_t capacity) {
    if (capacity > 0)
        out[0] = '\0';
    if (!media_type_is(content_type, "multipart/form-data"))
        return false;
    const char* p = std::strchr(content_type, ';');
    while (p != nullptr && *p == ';') {
        p = skip_blanks(p + 1);
        // An empty parameter, as in "; ;boundary=x", is passed over; at the terminator the loop
        // ends.
        if (*p == ';' || *p == '\0')
            continue;
        const char* name = p;
        while (*p != '\0' && *p != '=' && *p != ';' && !is_blank(*p))
            ++p;
        size_t name_length = static_cast<size_t>(p - name);
        p = skip_blanks(p);
        if (*p != '=')
            return false;
        p = skip_blanks(p + 1);
        char value[kMaxBoundaryLength + 1];
        size_t value_length;
        p = read_value(p, value, &value_length);
        if (p == nullptr)
            return false;
        p = skip_blanks(p);
        if (*p != ';' && *p != '\0')
            return false;
        if (same_ascii_nocase(name, name_length, "boundary", 8)) {
            // The validity test comes first, so memcpy reads only stored bytes; a 70-byte boundary
            // needs a capacity of 71.
            if (!is_valid_boundary(value, value_length) || value_length >= capacity)
                return false;
            std::memcpy(out, value, value_length);
            out[value_length] = '\0';
            return true;
        }
    }
    return false;
}
