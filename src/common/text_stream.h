#pragma once

#include <cstddef>
#include <cstdint>

#include "common/files.h"

/// Text-mode output, the same on every platform: each LF goes out as CR LF
/// (so CR LF in the text becomes CR CR LF) and a lone CR goes out unchanged.
/// Writes collect in a 4096-byte buffer that reaches the file when full.
struct TextOut {
    FileHandle file;
    bool error;      ///< Set once any write of the buffer has failed.
    int error_code;  ///< The system's error code for the first failed write.
    size_t used;
    char buffer[4096];
};

void text_out_open(TextOut* out, FileHandle file);
void text_write(TextOut* out, const char* text, size_t length);
/// Writes a terminated string.
void text_puts(TextOut* out, const char* text);
/// Writes the buffered text out; returns false when this or any earlier write failed.
bool text_flush(TextOut* out);

/// Text-mode input: CR LF is delivered as LF, a lone CR unchanged, and byte
/// 0x1A ends the input. Never asks the file for more raw bytes than `limit`.
struct TextIn {
    FileHandle file;
    uint64_t limit;  ///< Raw bytes that may still be taken from the file.
    uint64_t taken;  ///< Raw bytes taken so far.
    bool ended;
    size_t position;
    size_t filled;
    char buffer[4096];
};

constexpr uint64_t kNoLimit = UINT64_MAX;

void text_in_open(TextIn* in, FileHandle file, uint64_t limit);
/// Delivers up to `capacity` bytes of translated text; returns the count,
/// less than `capacity` only at the end of the input or on a read failure.
size_t text_read(TextIn* in, char* out, size_t capacity);
