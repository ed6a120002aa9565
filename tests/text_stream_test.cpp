/*
 * Checks the translation between LF in memory and CR LF on disk by passing text through real
 * files. Writing tests compare the raw bytes of the file with the text given to TextOut; reading
 * tests put raw bytes in a file and check both the text from TextIn and its count of bytes taken.
 */
#include "common/text_stream.h"

#include <string>

#include <gtest/gtest.h>

#include "test_files.h"

namespace {

// Returns the raw bytes of the file, read back in binary after the flush and the close.
std::string write_through(const std::string& text) {
    ScratchDir dir;
    std::string path = dir.file("out.txt");
    FileHandle file;
    EXPECT_EQ(file_create_new(path.c_str(), &file), CreateResult::Created);
    TextOut out;
    text_out_open(&out, file);
    text_write(&out, text.data(), text.size());
    EXPECT_TRUE(text_flush(&out));
    file_close(file);
    return read_file(path);
}

struct ReadResult {
    std::string text;
    uint64_t taken;
};

// Does a single text_read of at most capacity bytes, then trims the text to the length returned.
// The count is copied from the TextIn, which is how tests see what was charged against limit.
ReadResult read_through(const std::string& raw, uint64_t limit, size_t capacity) {
    ScratchDir dir;
    std::string path = dir.file("in.txt");
    write_file(path, raw);
    FileHandle file = file_open_regular(path.c_str());
    EXPECT_NE(file, kNoFile);
    TextIn in;
    text_in_open(&in, file, limit);
    std::string out(capacity, '\0');
    size_t got = text_read(&in, &out[0], capacity);
    file_close(file);
    out.resize(got);
    return {out, in.taken};
}

TEST(TextOut, WidensEveryLineFeedAndKeepsLoneCarriageReturns) {
    struct Case {
        const char* name;
        std::string text;
        std::string want;
    } cases[] = {
        {"plain", "abc", "abc"},
        {"lf", "a\nb\n", "a\r\nb\r\n"},
        {"crlf becomes cr cr lf", "a\r\nb", "a\r\r\nb"},
        {"lone cr", "a\rb", "a\rb"},
        {"nul passes", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(write_through(c.text), c.want);
    }
}

TEST(TextOut, TextLongerThanTheBufferArrivesWhole) {
    // 15000 bytes go in and 18000 must come out, with no line feed lost or widened twice where the
    // buffer is emptied.
    std::string text;
    for (int i = 0; i < 3000; ++i)
        text += "line\n";
    std::string want;
    for (int i = 0; i < 3000; ++i)
        want += "line\r\n";
    EXPECT_EQ(write_through(text), want);
}

TEST(TextOut, ReportsAFailedWrite) {
    TextOut out;
    text_out_open(&out, kNoFile);
    // The result of the write is not looked at here; the failure must still be known at the flush.
    text_puts(&out, "lost");
    EXPECT_FALSE(text_flush(&out));
}

TEST(TextIn, TranslatesPairsAndStopsAtEndOfInputByte) {
    struct Case {
        const char* name;
        std::string raw;
        uint64_t limit;
        std::string want;
        uint64_t want_taken;
    } cases[] = {
        {"crlf to lf", "a\r\nb", kNoLimit, "a\nb", 4},
        {"lone cr stays", "a\rb", kNoLimit, "a\rb", 3},
        {"cr cr lf", "a\r\r\nb", kNoLimit, "a\r\nb", 5},
        {"cr at end of input", "ab\r", kNoLimit, "ab\r", 3},
        {"0x1a ends",
         "ab\x1A"
         "cd",
         kNoLimit, "ab", 5},
        {"limit cuts", "abcdef", 4, "abcd", 4},
        {"cr as last counted byte stays, lf not taken", "ab\r\ncd", 3, "ab\r", 3},
        {"pair counts two bytes", "a\r\nbc", 4, "a\nb", 4},
        {"nul is data", std::string("a\0b", 3), kNoLimit, std::string("a\0b", 3), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadResult r = read_through(c.raw, c.limit, 100);
        EXPECT_EQ(r.text, c.want);
        EXPECT_EQ(r.taken, c.want_taken);
    }
}

TEST(TextIn, PairSplitAcrossReadsIsStillOnePair) {
    // 4095 bytes, then CR LF straddling the 4096-byte read boundary.
    std::string raw(4095, 'x');
    // The CR is byte 4096 and the LF byte 4097, so the reader must hold the CR back until it has
    // seen the next byte.
    raw += "\r\nend";
    ReadResult r = read_through(raw, kNoLimit, 10000);
    EXPECT_EQ(r.text, std::string(4095, 'x') + "\nend");
}

TEST(TextIn, StopsAtCapacity) {
    ReadResult r = read_through(std::string(20000, 'y'), kNoLimit, 10240);
    EXPECT_EQ(r.text.size(), 10240u);
}

}  // namespace
