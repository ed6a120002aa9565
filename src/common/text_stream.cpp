#include "common/text_stream.h"

#include <cstring>

void text_out_open(TextOut* out, FileHandle file) {
    out->file = file;
    out->error = false;
    out->error_code = 0;
    out->used = 0;
}

static void write_buffer(TextOut* out) {
    int code = 0;
    if (out->used > 0 && !file_write(out->file, out->buffer, out->used, &code) && !out->error) {
        out->error = true;
        out->error_code = code;
    }
    out->used = 0;
}

// The text between line ends goes into the buffer a piece at a time, as
// much as there is room for; each LF goes in as CR LF.
void text_write(TextOut* out, const char* text, size_t length) {
    while (length > 0) {
        const void* found = std::memchr(text, '\n', length);
        size_t run = found ? static_cast<size_t>(static_cast<const char*>(found) - text) : length;
        length -= run;
        while (run > 0) {
            if (out->used == sizeof out->buffer)
                write_buffer(out);
            size_t room = sizeof out->buffer - out->used;
            size_t piece = run < room ? run : room;
            std::memcpy(out->buffer + out->used, text, piece);
            out->used += piece;
            text += piece;
            run -= piece;
        }
        if (found) {
            if (out->used + 2 > sizeof out->buffer)
                write_buffer(out);
            out->buffer[out->used++] = '\r';
            out->buffer[out->used++] = '\n';
            ++text;
            --length;
        }
    }
}

void text_puts(TextOut* out, const char* text) {
    text_write(out, text, std::strlen(text));
}

bool text_flush(TextOut* out) {
    write_buffer(out);
    return !out->error;
}

void text_in_open(TextIn* in, FileHandle file, uint64_t limit) {
    in->file = file;
    in->limit = limit;
    in->taken = 0;
    in->ended = false;
    in->position = 0;
    in->filled = 0;
}

// Returns the next raw byte, or -1 at the end of what may be taken.
static int next_raw(TextIn* in) {
    if (in->position == in->filled) {
        if (in->ended)
            return -1;
        uint64_t owed = in->limit - in->taken;
        size_t ask = owed < sizeof in->buffer ? static_cast<size_t>(owed) : sizeof in->buffer;
        long got = ask > 0 ? file_read(in->file, in->buffer, ask) : 0;
        if (got <= 0) {
            in->ended = true;
            return -1;
        }
        in->taken += static_cast<uint64_t>(got);
        in->position = 0;
        in->filled = static_cast<size_t>(got);
    }
    return static_cast<unsigned char>(in->buffer[in->position++]);
}

size_t text_read(TextIn* in, char* out, size_t capacity) {
    size_t delivered = 0;
    while (delivered < capacity) {
        // Bytes that need no translation go across a run at a time.
        size_t most = in->filled - in->position;
        if (most > capacity - delivered)
            most = capacity - delivered;
        const char* plain = in->buffer + in->position;
        size_t run = 0;
        while (run < most && plain[run] != '\r' && plain[run] != 0x1A)
            ++run;
        if (run > 0) {
            std::memcpy(out + delivered, plain, run);
            delivered += run;
            in->position += run;
            continue;
        }
        int c = next_raw(in);
        if (c < 0)
            break;
        if (c == 0x1A) {
            in->ended = true;
            in->position = in->filled;
            break;
        }
        if (c == '\r') {
            int following = next_raw(in);
            if (following == '\n') {
                c = '\n';
            } else if (following >= 0) {
                // Not a pair: the byte is looked at again on the next turn.
                --in->position;
            }
        }
        out[delivered++] = static_cast<char>(c);
    }
    return delivered;
}
