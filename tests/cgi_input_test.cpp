/*
 * Checks how the length of a request body is parsed and how the body is read from a file handle.
 * The parsing tests are tables of header texts. The reading tests write a body followed by other
 * bytes, call read_body, then read on from the same handle to see exactly where it stopped.
 */
#include "request/cgi_input.h"

#include <gtest/gtest.h>

#include "test_files.h"

namespace {

// Parsing stops at the first character that does not fit, so "12abc" gives 12 and "0x10" gives 0.
// A negative number ends at the cap of 4095, not at 0.
TEST(ParseContentLength, ReadsLikeTheCLibraryAndCaps) {
    struct Case {
        const char* text;
        size_t want;
    } cases[] = {
        {"59", 59},
        {"0", 0},
        {"", 0},
        {"abc", 0},
        {"  \t\n\v\f\r42", 42},
        {"+17", 17},
        {"-1", 4095},
        {"-0", 0},
        {"-", 0},
        {"12abc", 12},
        {"4095", 4095},
        {"4096", 4095},
        {"2147483648", 4095},
        {"99999999999999999999999999", 4095},
        {"-99999999999999999999999999", 4095},
        {" 7 8", 7},
        {"0x10", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_content_length(c.text), c.want);
    }
}

TEST(ReadBody, TakesNoBytePastTheCountedLength) {
    ScratchDir dir;
    std::string path = dir.file("body");
    write_file(path, "a=1&b=2\r\nREST");
    FileHandle file = file_open_regular(path.c_str());
    ASSERT_NE(file, kNoFile);
    char buffer[4096];
    // The 9 bytes allowed are the 7 of "a=1&b=2" plus CR and LF. The CR is dropped from the text,
    // so 8 is returned, and REST must still be unread.
    EXPECT_EQ(read_body(file, 9, buffer), 8u);
    EXPECT_STREQ(buffer, "a=1&b=2\n");
    char rest[16] = {};
    EXPECT_EQ(file_read(file, rest, sizeof rest - 1), 4);
    EXPECT_STREQ(rest, "REST");
    file_close(file);
}

TEST(ReadBody, ShortInputIsTheBody) {
    ScratchDir dir;
    std::string path = dir.file("body");
    write_file(path, "x=1");
    FileHandle file = file_open_regular(path.c_str());
    char buffer[4096];
    EXPECT_EQ(read_body(file, 4095, buffer), 3u);
    EXPECT_STREQ(buffer, "x=1");
    file_close(file);
}

// Unlike parse_content_length, "-1" gives 0 here, and a number too big for 64 bits stays at
// UINT64_MAX instead of wrapping round.
TEST(AnnouncedBodyLength, ReadsLikeTheCLibraryWithoutTheCap) {
    struct Case {
        const char* text;
        uint64_t want;
    } cases[] = {
        {"59", 59},
        {"", 0},
        {"abc", 0},
        {" +70000x", 70000},
        {"-1", 0},
        {"4096", 4096},
        {"18446744073709551615", UINT64_MAX},
        {"99999999999999999999999999", UINT64_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(announced_body_length(c.text), c.want);
    }
}

TEST(ReadBody, CountsTheRawBytesTakenAndTheRestCanBeDropped) {
    ScratchDir dir;
    std::string path = dir.file("body");
    // The end-of-text byte stops the text, not what the announced length covers.
    write_file(path, "a=1\r\n\x1a" + std::string(10000, 'z') + "NEXT");
    FileHandle file = file_open_regular(path.c_str());
    char buffer[4096];
    uint64_t taken = 0;
    EXPECT_EQ(read_body(file, 4095, buffer, &taken), 4u);
    EXPECT_STREQ(buffer, "a=1\n");
    EXPECT_EQ(taken, 4095u);
    // The body is 6 + 10000 bytes: "a=1", CR, LF and the 0x1a byte, then the filler. With 4095
    // taken, 5911 remain to be dropped, which leaves the handle at NEXT.
    discard_input(file, 6 + 10000 - taken);
    char rest[16] = {};
    EXPECT_EQ(file_read(file, rest, sizeof rest - 1), 4);
    EXPECT_STREQ(rest, "NEXT");
    file_close(file);
}

TEST(DiscardInput, StopsAtTheEndOfTheInput) {
    ScratchDir dir;
    std::string path = dir.file("body");
    write_file(path, "short");
    FileHandle file = file_open_regular(path.c_str());
    // The count is far beyond the 5 bytes there, so the call can return only by noticing the end
    // of the input.
    discard_input(file, UINT64_MAX);
    char rest[4];
    EXPECT_EQ(file_read(file, rest, sizeof rest), 0);
    file_close(file);
}

}  // namespace
