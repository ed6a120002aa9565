/*
 * Checks command_line_build, which joins an argument vector into one command line that the
 * Microsoft C runtime splits back into the same arguments. The build helper adds the null that
 * ends the vector, supplies the buffer and returns either the line or a marker for a refusal. One
 * table covers the quoting, the other what is refused for its content or its length.
 */
#include "common/command_line.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::string build(std::vector<const char*> argv, size_t capacity = 4096) {
    argv.push_back(nullptr);
    std::string out(capacity, 'X');
    if (!command_line_build(argv.data(), &out[0], capacity)) {
        EXPECT_EQ(out[0], '\0') << "a refused line leaves the buffer empty";
        // The marker cannot be mistaken for a built line, which begins with the quoted program
        // name.
        return "<refused>";
    }
    return out.c_str();
}

TEST(CommandLine, QuotesByTheMicrosoftRuntimeRules) {
    struct Case {
        const char* name;
        std::vector<const char*> argv;
        const char* want;
    } cases[] = {
        {"plain words stay bare", {"blat", "-s", "Hello"}, R"("blat" -s Hello)"},
        {"program name is always quoted", {"C:\\Program Files\\blat"}, R"("C:\Program Files\blat")"},
        {"empty argument", {"p", ""}, R"("p" "")"},
        {"empty arguments keep their places", {"p", "", "x", ""}, R"("p" "" x "")"},
        {"space", {"p", "two words"}, R"("p" "two words")"},
        {"tab", {"p", "a\tb"}, "\"p\" \"a\tb\""},
        {"line feed and vertical tab", {"p", "a\nb\vc"}, "\"p\" \"a\nb\vc\""},
        {"quote", {"p", "say \"hi\""}, R"("p" "say \"hi\"")"},
        {"lone quote", {"p", "\""}, R"("p" "\"")"},
        {"backslash before a quote", {"p", "a\\\"b"}, R"("p" "a\\\"b")"},
        {"two backslashes before a quote", {"p", "a\\\\\"b"}, R"("p" "a\\\\\"b")"},
        {"backslashes inside stay single", {"p", "C:\\temp\\x.txt"}, R"("p" C:\temp\x.txt)"},
        {"trailing backslash of a bare word", {"p", "C:\\temp\\"}, R"("p" C:\temp\)"},
        {"trailing backslash before the closing quote", {"p", "C:\\my dir\\"}, R"("p" "C:\my dir\\")"},
        {"two trailing backslashes", {"p", "a b\\\\"}, R"("p" "a b\\\\")"},
        {"shell characters need nothing", {"p", "&|<>^%PATH%"}, R"("p" &|<>^%PATH%)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(build(c.argv), c.want);
    }
}

// The capacity includes the terminator: "p" abc has 7 characters, so 8 bytes fit and 7 do not. The
// program name is read without backslash escapes, so a quote inside it cannot be expressed.
TEST(CommandLine, RefusesWhatCannotBeCarried) {
    struct Case {
        const char* name;
        std::vector<const char*> argv;
        size_t capacity;
        const char* want;
    } cases[] = {
        {"quote in the program name", {"bl\"at", "x"}, 4096, "<refused>"},
        {"one byte short", {"p", "abc"}, sizeof R"("p" abc)" - 1, "<refused>"},
        {"exactly fits", {"p", "abc"}, sizeof R"("p" abc)", R"("p" abc)"},
        {"quoting is counted", {"p", "a\"b"}, sizeof R"("p" "a\"b")" - 1, "<refused>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(build(c.argv, c.capacity), c.want);
    }
}

}  // namespace
