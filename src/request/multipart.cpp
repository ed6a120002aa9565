#include "request/multipart.h"

#include <cstring>

#include "common/strings.h"

namespace {

using Parser = MultipartParser;

const char kCarriageReturn[] = "\r";
const char kNothing[] = "";

bool halted(const Parser* p) {
    return p->scan == MultipartScan::Halted;
}

void halt(Parser* p, MultipartStatus status) {
    p->scan = MultipartScan::Halted;
    p->status = status;
}

void act(Parser* p, MultipartAction action) {
    if (action == MultipartAction::SkipPart)
        p->part_state = MultipartPartState::Skipping;
    else if (action == MultipartAction::Stop)
        halt(p, MultipartStatus::Stopped);
}

// ---- The header block of one part, parsed in place once it is whole.

struct Value {
    char* start;
    size_t length;
    bool given;
};

char* skip_blanks(char* p, const char* end) {
    while (p < end && is_blank(*p))
        ++p;
    return p;
}

bool names_equal(const char* name, size_t length, const char* want) {
    return same_ascii_nocase(name, length, want, std::strlen(want));
}

// Drops the CR of each CR LF and the line end before a line that starts
// with a blank (RFC 5322 unfolding). Returns the new length.
size_t unfold(char* block, size_t length) {
    size_t out = 0;
    for (size_t i = 0; i < length; ++i) {
        bool line_end_follows = block[i] == '\r' && i + 1 < length && block[i + 1] == '\n';
        bool folded = block[i] == '\n' && i + 1 < length && is_blank(block[i + 1]);
        if (!line_end_follows && !folded)
            block[out++] = block[i];
    }
    return out;
}

// A quoted value is unescaped where it stands. "\" escapes only a quote or
// another "\": old browsers sent Windows paths unescaped, and keeping the
// other backslashes keeps their separators. A quote that does not end runs
// to the end of the header. Returns the position after the value.
char* read_value(char* p, char* end, Value* value) {
    value->start = p;
    value->given = true;
    if (p < end && *p == '"') {
        char* out = p;
        for (++p; p < end && *p != '"'; ++p) {
            if (*p == '\\' && p + 1 < end && (p[1] == '"' || p[1] == '\\'))
                ++p;
            *out++ = *p;
        }
        value->length = static_cast<size_t>(out - value->start);
        return p < end ? p + 1 : p;
    }
    while (p < end && *p != ';')
        ++p;
    char* value_end = p;
    while (value_end > value->start && is_blank(value_end[-1]))
        --value_end;
    value->length = static_cast<size_t>(value_end - value->start);
    return p;
}

// Browsers send a quote in a field name as "%22".
void decode_quotes(Value* value) {
    size_t out = 0;
    for (size_t i = 0; i < value->length; ++i) {
        if (value->start[i] == '%' && i + 2 < value->length && value->start[i + 1] == '2' &&
            value->start[i + 2] == '2') {
            value->start[out++] = '"';
            i += 2;
        } else {
            value->start[out++] = value->start[i];
        }
    }
    value->length = out;
}

// Terminates a value: the byte after it is a separator already read, or the
// first byte after the block, which the buffer always has.
const char* terminate(const Value& value) {
    value.start[value.length] = '\0';
    return value.start;
}

void read_disposition(char* p, char* end, MultipartPart* part) {
    p = skip_blanks(p, end);
    char* type = p;
    while (p < end && *p != ';' && !is_blank(*p))
        ++p;
    if (!names_equal(type, static_cast<size_t>(p - type), "form-data"))
        return;
    Value name{};
    Value filename{};
    bool extended_filename = false;
    for (;;) {
        p = skip_blanks(p, end);
        if (p == end || *p != ';')
            break;
        p = skip_blanks(p + 1, end);
        char* parameter = p;
        while (p < end && *p != '=' && *p != ';' && !is_blank(*p))
            ++p;
        size_t parameter_length = static_cast<size_t>(p - parameter);
        p = skip_blanks(p, end);
        if (p == end || *p != '=')
            continue;
        Value value{};
        p = read_value(skip_blanks(p + 1, end), end, &value);
        // The first of each counts; "name*" and "filename*" are other names.
        if (!name.given && names_equal(parameter, parameter_length, "name"))
            name = value;
        else if (!filename.given && names_equal(parameter, parameter_length, "filename"))
            filename = value;
        else if (names_equal(parameter, parameter_length, "filename*"))
            extended_filename = true;
    }
    part->extended_filename_only = extended_filename && !filename.given;
    if (name.given) {
        decode_quotes(&name);
        part->name = terminate(name);
        part->name_length = name.length;
        part->has_name = true;
    }
    if (filename.given) {
        part->filename = terminate(filename);
        part->filename_length = filename.length;
        part->has_filename = true;
    }
}

// A header's value with the blanks around it trimmed, terminated.
const char* trimmed_value(char* start, char* end) {
    Value value{};
    value.start = skip_blanks(start, end);
    char* value_end = end;
    while (value_end > value.start && is_blank(value_end[-1]))
        --value_end;
    value.length = static_cast<size_t>(value_end - value.start);
    return terminate(value);
}

struct SeenHeaders {
    bool disposition;
    bool type;
    bool transfer_encoding;
};

void read_header_line(char* line, char* end, MultipartPart* part, SeenHeaders* seen) {
    char* colon = static_cast<char*>(std::memchr(line, ':', static_cast<size_t>(end - line)));
    if (colon == nullptr)
        return;
    char* name_end = colon;
    while (name_end > line && is_blank(name_end[-1]))
        --name_end;
    size_t name_length = static_cast<size_t>(name_end - line);
    if (!seen->disposition && names_equal(line, name_length, "content-disposition")) {
        seen->disposition = true;
        read_disposition(colon + 1, end, part);
    } else if (!seen->type && names_equal(line, name_length, "content-type")) {
        seen->type = true;
        part->content_type = trimmed_value(colon + 1, end);
    } else if (!seen->transfer_encoding && names_equal(line, name_length, "content-transfer-encoding")) {
        seen->transfer_encoding = true;
        part->transfer_encoding = trimmed_value(colon + 1, end);
    }
}

void begin_part(Parser* p, size_t block_length, bool content_in_header) {
    MultipartPart part{};
    part.number = p->parts;
    part.name = kNothing;
    part.filename = kNothing;
    part.content_type = kNothing;
    part.transfer_encoding = kNothing;
    part.content_in_header = content_in_header;
    char* end = p->header + unfold(p->header, block_length);
    SeenHeaders seen{};
    for (char* line = p->header; line < end;) {
        char* line_end = static_cast<char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
        if (line_end == nullptr)
            line_end = end;
        read_header_line(line, line_end, &part, &seen);
        line = line_end + 1;
    }
    p->part_begun = true;
    p->part_state = MultipartPartState::Content;
    if (p->callbacks.part_begin != nullptr)
        act(p, p->callbacks.part_begin(p->callbacks.context, part));
}

// Whether the header bytes from `start` to `end` are a line of the block: a
// header holds a colon, a folded line starts with a blank; an empty rest is
// no line yet.
bool is_header_line(const Parser* p, size_t start, size_t end) {
    return start == end || is_blank(p->header[start]) || std::memchr(p->header + start, ':', end - start) != nullptr;
}

// A line that is no header began the content: the block before it names the
// part, and the line, held in the header buffer, is the content's first.
void begin_part_at_line(Parser* p) {
    size_t start = p->line_start;
    // The last value of the block is terminated on the line's first byte.
    char first = p->header[start];
    begin_part(p, start, true);
    p->header[start] = first;
    if (!halted(p) && p->part_state == MultipartPartState::Content && p->callbacks.part_data != nullptr)
        act(p, p->callbacks.part_data(p->callbacks.context, p->header + start, p->header_length - start));
}

void refuse_part(Parser* p) {
    p->part_state = MultipartPartState::Skipping;
    if (p->callbacks.part_refused != nullptr)
        p->callbacks.part_refused(p->callbacks.context, p->parts, MultipartStatus::HeaderTooLong);
}

// Stores header bytes until the empty line that ends the block; returns how
// many of `length` it took.
size_t take_header_bytes(Parser* p, const char* bytes, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (p->header_length == sizeof p->header) {
            refuse_part(p);
            return length;
        }
        p->header[p->header_length++] = bytes[i];
        if (bytes[i] != '\n')
            continue;
        size_t line_length = p->header_length - p->line_start;
        if (line_length == 1 || (line_length == 2 && p->header[p->line_start] == '\r')) {
            begin_part(p, p->line_start, false);
            return i + 1;
        }
        if (!is_header_line(p, p->line_start, p->header_length)) {
            begin_part_at_line(p);
            return i + 1;
        }
        if (p->header_length > kMaxPartHeaderBytes) {
            refuse_part(p);
            return length;
        }
        p->line_start = p->header_length;
    }
    return length;
}

// Bytes of the current part: header block first, then content.
void part_input(Parser* p, const char* bytes, size_t length) {
    while (length > 0 && !halted(p)) {
        switch (p->part_state) {
        case MultipartPartState::Headers: {
            size_t taken = take_header_bytes(p, bytes, length);
            bytes += taken;
            length -= taken;
            break;
        }
        case MultipartPartState::Content:
            if (p->callbacks.part_data != nullptr)
                act(p, p->callbacks.part_data(p->callbacks.context, bytes, length));
            length = 0;
            break;
        case MultipartPartState::Skipping:
            length = 0;
            break;
        }
    }
}

void end_part(Parser* p, bool broke_off) {
    p->in_part = false;
    // A block that a delimiter ends without an empty line still names its
    // part, which has no content; one that the body's end cuts names nothing.
    if (p->part_state == MultipartPartState::Headers && !broke_off) {
        if (p->header_length > kMaxPartHeaderBytes)
            refuse_part(p);
        else if (!is_header_line(p, p->line_start, p->header_length))
            begin_part_at_line(p);
        else
            begin_part(p, p->header_length, false);
    }
    if (!halted(p) && p->part_begun && p->callbacks.part_end != nullptr)
        p->callbacks.part_end(p->callbacks.context, broke_off);
    p->part_begun = false;
}

// ---- The delimiter scan over the whole body.

void emit(Parser* p, const char* bytes, size_t length) {
    if (p->in_part && length > 0)
        part_input(p, bytes, length);
}

// What looked like the start of a delimiter was content after all: the
// bytes held for it go on in the order they came.
void release_held(Parser* p) {
    bool cr = p->held_cr;
    size_t matched = p->matched;
    size_t tail = p->tail_length;
    p->held_cr = false;
    p->matched = 0;
    p->tail_length = 0;
    p->closing = false;
    p->scan = MultipartScan::Search;
    if (cr)
        emit(p, kCarriageReturn, 1);
    if (!halted(p))
        emit(p, p->delimiter, matched);
    if (!halted(p))
        emit(p, p->tail, tail);
}

void delimiter_line_done(Parser* p) {
    p->scan = MultipartScan::Search;
    p->matched = 0;
    p->held_cr = false;
    p->tail_length = 0;
    if (p->in_part)
        end_part(p, false);
    if (halted(p))
        return;
    if (p->parts == kMaxParts) {
        halt(p, MultipartStatus::TooManyParts);
        return;
    }
    ++p->parts;
    p->in_part = true;
    p->part_state = MultipartPartState::Headers;
    p->header_length = 0;
    p->line_start = 0;
}

void close_delimiter_done(Parser* p) {
    if (p->in_part)
        end_part(p, false);
    if (!halted(p)) {
        p->scan = MultipartScan::Epilogue;
        p->status = MultipartStatus::Complete;
    }
}

void line_done(Parser* p) {
    if (p->closing)
        close_delimiter_done(p);
    else
        delimiter_line_done(p);
}

void keep_in_tail(Parser* p, char c, MultipartScan next) {
    p->tail[p->tail_length++] = c;
    p->scan = next;
}

// The rest of a delimiter line, one byte at a time. Returns whether `c` was
// taken into it; one that was not made the line content, and is scanned
// again as content. `position` is the body offset of `c`.
bool take_line_byte(Parser* p, char c, uint64_t position) {
    bool padding_may_follow = p->scan == MultipartScan::Boundary || p->scan == MultipartScan::Padding;
    if (c == '\n' && (padding_may_follow || p->scan == MultipartScan::LineEnd)) {
        line_done(p);
        return true;
    }
    if (c == '-' && p->scan == MultipartScan::Boundary) {
        keep_in_tail(p, c, MultipartScan::Dash);
        return true;
    }
    if (c == '-' && p->scan == MultipartScan::Dash) {
        keep_in_tail(p, c, MultipartScan::Padding);
        p->closing = true;
        p->close_offset = position + 1;
        return true;
    }
    if (c == '\r' && padding_may_follow) {
        keep_in_tail(p, c, MultipartScan::LineEnd);
        return true;
    }
    // The tail keeps what a line of content would need again: "--", the
    // padding and a CR, with room for no more padding than this.
    size_t padding = p->tail_length - (p->closing ? 2 : 0);
    if (is_blank(c) && padding_may_follow && padding < kMaxTransportPadding) {
        keep_in_tail(p, c, MultipartScan::Padding);
        return true;
    }
    release_held(p);
    return false;
}

// Content up to the next LF, holding back a CR just before it: the two may
// start a delimiter. Returns the position of the LF, or `length`.
size_t scan_to_line_end(Parser* p, const char* bytes, size_t at, size_t length) {
    const void* lf = std::memchr(bytes + at, '\n', length - at);
    size_t stop = lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - bytes) : length;
    if (stop == at)
        return stop;
    bool cr_last = bytes[stop - 1] == '\r';
    if (p->held_cr) {
        p->held_cr = false;
        emit(p, kCarriageReturn, 1);
    }
    if (!halted(p))
        emit(p, bytes + at, stop - at - (cr_last ? 1 : 0));
    p->held_cr = cr_last;
    return stop;
}

}  // namespace

const char* multipart_status_text(MultipartStatus status) {
    switch (status) {
    case MultipartStatus::Complete:
        return "complete";
    case MultipartStatus::Truncated:
        return "body broke off";
    case MultipartStatus::NoBoundaryFound:
        return "no boundary found";
    case MultipartStatus::HeaderTooLong:
        return "part header over 8 KiB";
    case MultipartStatus::TooManyParts:
        return "more than 1000 parts";
    case MultipartStatus::Stopped:
        return "stopped";
    }
    return "unknown";
}

bool multipart_begin(MultipartParser* parser, const char* boundary, const MultipartCallbacks& callbacks) {
    std::memset(parser, 0, sizeof *parser);
    parser->scan = MultipartScan::Halted;
    parser->status = MultipartStatus::NoBoundaryFound;
    size_t length = std::strlen(boundary);
    if (length == 0 || length > kMaxBoundaryLength || std::strpbrk(boundary, "\r\n") != nullptr)
        return false;
    parser->callbacks = callbacks;
    std::memcpy(parser->delimiter, "\n--", 3);
    std::memcpy(parser->delimiter + 3, boundary, length);
    parser->delimiter_length = 3 + length;
    parser->scan = MultipartScan::Search;
    // The first delimiter may open the body, with no line end before it.
    parser->matched = 1;
    return true;
}

bool multipart_feed(MultipartParser* parser, const char* bytes, size_t length) {
    Parser* p = parser;
    bool was_decoding = p->scan < MultipartScan::Epilogue;
    size_t i = 0;
    while (i < length && p->scan < MultipartScan::Epilogue) {
        switch (p->scan) {
        case MultipartScan::Search:
            if (p->matched == 0) {
                i = scan_to_line_end(p, bytes, i, length);
                if (i < length && !halted(p)) {
                    p->matched = 1;
                    ++i;
                }
            } else if (bytes[i] == p->delimiter[p->matched]) {
                ++i;
                if (++p->matched == p->delimiter_length)
                    p->scan = MultipartScan::Boundary;
            } else {
                release_held(p);
            }
            break;
        case MultipartScan::Boundary:
        case MultipartScan::Dash:
        case MultipartScan::Padding:
        case MultipartScan::LineEnd:
            if (take_line_byte(p, bytes[i], p->offset + i))
                ++i;
            break;
        case MultipartScan::Epilogue:
        case MultipartScan::Halted:
            break;
        }
    }
    // A close delimiter is known by the line end after its "--" and the
    // padding, but it ends at the "--".
    if (was_decoding && p->scan >= MultipartScan::Epilogue)
        p->end_offset = p->closing ? p->close_offset : p->offset + i;
    p->offset += length;
    return p->scan < MultipartScan::Epilogue;
}

MultipartResult multipart_finish(MultipartParser* parser) {
    Parser* p = parser;
    MultipartResult result{};
    // Nothing after it can now make a close delimiter line content.
    if (p->closing && p->scan < MultipartScan::Epilogue) {
        close_delimiter_done(p);
        p->end_offset = p->close_offset;
    }
    result.parts = p->parts;
    if (p->scan >= MultipartScan::Epilogue) {
        result.status = p->status;
        result.offset = p->end_offset;
        return result;
    }
    result.status = MultipartStatus::Truncated;
    result.offset = p->offset;
    if (!p->in_part) {
        if (p->scan == MultipartScan::Search)
            result.status = MultipartStatus::NoBoundaryFound;
    } else if (p->scan == MultipartScan::Search) {
        result.broken_part = p->parts;
        release_held(p);
        if (!halted(p))
            end_part(p, true);
    } else {
        end_part(p, false);
    }
    if (halted(p))
        result.status = MultipartStatus::Stopped;
    halt(p, result.status);
    p->end_offset = result.offset;
    return result;
}
