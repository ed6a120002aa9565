/*
 * Checks how visitor text is made fit for a log line and where UTF-8 text may be cut. One test
 * compares quoted text, with a question mark for what is not shown and three dots after the
 * closing quote for a cut; the other compares only the length to keep.
 */
#include <string>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/utf8.h"

namespace {

// The size goes over with the data, so a NUL inside the text does not end it. The returned string
// ends at the first NUL in out, so one copied through would shorten it and fail the comparison.
std::string quoted(const std::string& text) {
    char out[kQuotedCapacity];
    log_quote_bytes(out, sizeof out, text.data(), text.size());
    return out;
}

// A valid character that is not shown gives one mark, invalid UTF-8 one for each byte. The limit
// of 80 counts bytes of the input: 78 x and a three-byte mark make 81, so the cut comes before the
// mark, although its ? takes one byte.
TEST(LogQuote, ShowsVisitorTextByOneRule) {
    struct Case {
        const char* name;
        std::string text;
        std::string want;
    } cases[] = {
        {"plain", "hello", "\"hello\""},
        {"UTF-8 kept", "K\xc3\xb6ln \xe2\x82\xac \xf0\x9f\x98\x80", "\"K\xc3\xb6ln \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"C0, DEL, quote, backslash, NUL", std::string("a\x1b\x07\x08\x7f\"\\\0b", 9), "\"a???????b\""},
        {"C1 controls", "\xc2\x80\xc2\x85\xc2\x9f\xc2\xa0", "\"???\xc2\xa0\""},
        {"bidi and line marks", "\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaa\xe2\x80\xae",
         "\"???????\""},
        {"isolates and BOM", "\xe2\x81\xa6\xe2\x81\xa9\xef\xbb\xbf\xe2\x81\xa5", "\"???\xe2\x81\xa5\""},
        {"invalid UTF-8, one ? a byte", "\xff\xc0\x80\xed\xa0\x80\xe2\x82", "\"????????\""},
        {"exactly 80", std::string(80, 'x'), "\"" + std::string(80, 'x') + "\""},
        {"81 cut", std::string(81, 'x'), "\"" + std::string(80, 'x') + "\"..."},
        {"cut between characters", std::string(79, 'x') + "\xc3\xa9", "\"" + std::string(79, 'x') + "\"..."},
        {"a ? for a mark counts its bytes", std::string(78, 'x') + "\xe2\x80\xae" + "y",
         "\"" + std::string(78, 'x') + "\"..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(quoted(c.text), c.want);
    }
}

// For the four-byte character that starts at 1, a limit of 3 steps back to 1. With \xff in front
// the cut stays at the limit of 2, although that parts \xc3 from \xa9.
TEST(Utf8Cut, CutsBetweenCharactersOfValidText) {
    struct Case {
        const char* name;
        std::string text;
        size_t limit;
        size_t want;
    } cases[] = {
        {"fits", "abc", 5, 3},
        {"ASCII", "abcdef", 4, 4},
        {"inside a two-byte character", "ab\xc3\xa9", 3, 2},
        {"after it", "ab\xc3\xa9z", 4, 4},
        {"inside a four-byte character", "a\xf0\x9f\x98\x80", 3, 1},
        {"not UTF-8 before the cut: where it is", "\xff\xc3\xa9", 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8_cut(c.text.data(), c.text.size(), c.limit), c.want);
    }
}

}  // namespace
