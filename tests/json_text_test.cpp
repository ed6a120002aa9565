/*
 * Checks JSON text byte for byte: how a single string is quoted and escaped, and the whole bodies
 * that report success, dropped names and missing fields. Each test walks a table of cases, lets
 * the writer fill a TextOut through the helper written, and compares the text that comes back.
 * Names inside the bodies are escaped in the same way as single strings.
 */
#include "pages/json_text.h"

#include <string>

#include <gtest/gtest.h>

#include "test_files.h"

namespace {

// The text goes over as a C string, so a case with a NUL inside would end there. The result
// includes the quotes around the string.
std::string json_string(const std::string& text) {
    return written([&text](TextOut* out) { write_json_string(out, text.c_str()); });
}

TEST(WriteJsonString, EscapesQuotesBackslashesAndControlBytes) {
    struct Case {
        const char* name;
        // A \x escape takes in all hex digits that follow it, so z can stand after \x01 where a b
        // would become part of the byte.
        std::string text;
        std::string want;
    } cases[] = {
        {"empty", "", "\"\""},
        {"plain", "Contact form", "\"Contact form\""},
        {"quotes and backslash", "say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
        {"control bytes", "a\x01z\x1f", "\"a\\u0001z\\u001f\""},
        {"line ends stay on the line", "a\tb\nc\rd", "\"a\\u0009b\\u000ac\\u000dd\""},
        {"del and slash pass", "a\x7f/b", "\"a\x7f/b\""},
        {"html passes", "<script>", "\"<script>\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json_string(c.text), c.want);
    }
}

// Marks are counted by byte, not by sequence: \xe2\x82x, a three-byte character cut off by an x,
// gives two marks and then the x. The limits come in pairs: ed 9f bf passes and ed a0 80 does not,
// f4 8f bf bf passes and f4 90 80 80 does not.
TEST(WriteJsonString, PassesValidUtf8AndReplacesEachInvalidByte) {
    // Six ASCII characters, the JSON escape for U+FFFD, not the three UTF-8 bytes of that
    // character.
    const std::string bad = "\\ufffd";
    struct Case {
        const char* name;
        std::string text;
        std::string want;
    } cases[] = {
        {"two bytes", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"three bytes", "\xe2\x82\xac 5", "\xe2\x82\xac 5"},
        {"four bytes", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        {"highest before surrogates", "\xed\x9f\xbf", "\xed\x9f\xbf"},
        {"lone continuation", "a\x80z", "a" + bad + "z"},
        {"latin-1", "caf\xe9", "caf" + bad},
        {"cut at the end", "a\xc3", "a" + bad},
        {"cut in the middle", "\xe2\x82x", bad + bad + "x"},
        {"cut four-byte", "\xf0\x9f\x98", bad + bad + bad},
        {"overlong two bytes", "\xc0\xaf", bad + bad},
        {"overlong lead c1", "\xc1\xbf", bad + bad},
        {"overlong three bytes", "\xe0\x80\xaf", bad + bad + bad},
        {"overlong four bytes", "\xf0\x80\x80\xaf", bad + bad + bad + bad},
        {"surrogate", "\xed\xa0\x80", bad + bad + bad},
        {"past U+10FFFF", "\xf4\x90\x80\x80", bad + bad + bad + bad},
        {"lead f5", "\xf5\x80\x80\x80", bad + bad + bad + bad},
        {"fe and ff", "\xfe\xff", bad + bad},
        {"valid after invalid", "\xff\xc3\xa9", bad + "\xc3\xa9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json_string(c.text), "\"" + c.want + "\"");
    }
}

// The same array goes in with a count of 2 and of 1, so the count alone must end the list. A count
// of 0 comes with a null pointer and must still give an empty array.
TEST(JsonBodies, AreOneLineEach) {
    const char* dropped[] = {"upload", "photo \"2\""};
    const char* missing[] = {"name", "e-mail"};
    struct Case {
        const char* name;
        std::function<void(TextOut*)> write;
        std::string want;
    } cases[] = {
        {"ok", [](TextOut* out) { write_json_ok(out); }, "{\"ok\":true}\r\n"},
        {"dropped", [&](TextOut* out) { write_json_ok_dropped(out, dropped, 2); },
         "{\"ok\":true,\"dropped\":[\"upload\",\"photo \\\"2\\\"\"]}\r\n"},
        {"dropped one", [&](TextOut* out) { write_json_ok_dropped(out, dropped, 1); },
         "{\"ok\":true,\"dropped\":[\"upload\"]}\r\n"},
        {"missing fields", [&](TextOut* out) { write_json_missing_fields(out, missing, 2); },
         "{\"ok\":false,\"error\":\"missing_fields\",\"fields\":[\"name\",\"e-mail\"]}\r\n"},
        {"missing fields without names", [](TextOut* out) { write_json_missing_fields(out, nullptr, 0); },
         "{\"ok\":false,\"error\":\"missing_fields\",\"fields\":[]}\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(written(c.write), c.want);
    }
}

}  // namespace
