/*
 * Checks how a Content-Type value is read: whether its type matches a given one, and which
 * boundary a multipart/form-data value carries. The type comparison looks only at what stands
 * before the first semicolon. The boundary search goes on through the parameters, and a boundary
 * that breaks a rule gives false and an empty string, not a shortened or repaired one.
 */
#include "request/media_type.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// Case and the spaces and tabs around the type do not count, but a blank inside it does, and a
// line feed is not trimmed. The longer and the shorter type show that a common beginning is not
// enough.
TEST(MediaType, ComparesTheTypeBeforeItsParameters) {
    struct Case {
        const char* name;
        const char* content_type;
        const char* type;
        bool want;
    } cases[] = {
        {"exact", "application/x-www-form-urlencoded", "application/x-www-form-urlencoded", true},
        {"charset parameter", "application/x-www-form-urlencoded;charset=UTF-8", "application/x-www-form-urlencoded",
         true},
        {"case and blanks", " \tApplication/X-WWW-Form-URLencoded \t; charset=utf-8",
         "application/x-www-form-urlencoded", true},
        {"multipart with boundary", "multipart/form-data; boundary=x", "multipart/form-data", true},
        {"other type", "text/plain", "application/x-www-form-urlencoded", false},
        {"longer type", "application/x-www-form-urlencoded2", "application/x-www-form-urlencoded", false},
        {"shorter type", "application/x-www-form", "application/x-www-form-urlencoded", false},
        {"blank inside", "application/ x-www-form-urlencoded", "application/x-www-form-urlencoded", false},
        {"empty", "", "application/x-www-form-urlencoded", false},
        {"only parameters", ";charset=UTF-8", "application/x-www-form-urlencoded", false},
        {"line feed is no blank", "multipart/form-data\n", "multipart/form-data", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(media_type_is(c.content_type, c.type), c.want) << "for \"" << c.content_type << "\"";
    }
}

// Quotes and escapes are undone before the bytes are judged: "a\bc" gives abc, while "a\"b\\c" is
// refused because a quote and a backslash are outside the alphabet. A semicolon inside quotes does
// not end a parameter. Empty parameters are passed over, but one without an equals sign makes the
// whole value fail, even with a good boundary after it. A space may stand inside a boundary and
// not at its end.
TEST(MediaType, FindsAUsableBoundary) {
    // Seventy bytes is the longest boundary taken; the case with one more b is refused.
    const std::string seventy(70, 'b');
    // Goes into its case inside quotes, since it holds separators such as the comma, the slash and
    // the equals sign.
    const std::string every_char = "09azAZ'()+_,-./:=?";
    struct Case {
        const char* name;
        std::string content_type;
        bool want_found;
        std::string want_boundary;
    } cases[] = {
        {"bare", "multipart/form-data; boundary=----WebKitFormBoundaryX3q", true, "----WebKitFormBoundaryX3q"},
        {"quoted", "multipart/form-data; boundary=\"abc def\"", true, "abc def"},
        {"quoted with escapes", "multipart/form-data; boundary=\"a\\\"b\\\\c\"", false, ""},
        {"escaped plain bytes", "multipart/form-data; boundary=\"a\\bc\"", true, "abc"},
        {"names without case", "Multipart/Form-Data; BOUNDARY=xyz", true, "xyz"},
        {"other parameters first", "multipart/form-data; charset=\"utf;8\"; boundary=q", true, "q"},
        {"blanks around equals", "multipart/form-data; boundary = q ", true, "q"},
        {"trailing semicolon", "multipart/form-data; boundary=q;", true, "q"},
        {"empty parameters", "multipart/form-data;; ;boundary=q", true, "q"},
        {"first boundary counts", "multipart/form-data; boundary=one; boundary=two", true, "one"},
        {"no semicolon before", "multipart/form-data boundary=q", false, ""},
        {"every allowed byte", "multipart/form-data; boundary=\"" + every_char + "\"", true, every_char},
        {"seventy bytes", "multipart/form-data; boundary=" + seventy, true, seventy},
        {"seventy-one bytes", "multipart/form-data; boundary=" + seventy + "b", false, ""},
        {"empty", "multipart/form-data; boundary=", false, ""},
        {"empty quoted", "multipart/form-data; boundary=\"\"", false, ""},
        {"ends in a space", "multipart/form-data; boundary=\"abc \"", false, ""},
        {"outside the alphabet", "multipart/form-data; boundary=a@b", false, ""},
        {"high byte", "multipart/form-data; boundary=a\xC3\xA9", false, ""},
        {"quote does not end", "multipart/form-data; boundary=\"abc", false, ""},
        {"junk after the value", "multipart/form-data; boundary=\"abc\"x", false, ""},
        {"parameter without value first", "multipart/form-data; flag; boundary=q", false, ""},
        {"no boundary", "multipart/form-data; charset=utf-8", false, ""},
        {"no parameters", "multipart/form-data", false, ""},
        {"other multipart type", "multipart/mixed; boundary=q", false, ""},
        {"form-encoded", "application/x-www-form-urlencoded; boundary=q", false, ""},
        {"name that only ends in boundary", "multipart/form-data; xboundary=q", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts with other text, so that a refusal which leaves the buffer alone shows: the
        // refused cases want an empty string.
        char out[kMaxBoundaryLength + 1] = "untouched";
        bool found = multipart_boundary(c.content_type.c_str(), out, sizeof out);
        EXPECT_EQ(found, c.want_found) << "for \"" << c.content_type << "\"";
        EXPECT_EQ(std::string(out), c.want_boundary);
    }
}

// Four bytes hold three characters and the NUL. So abcd is refused and the old xyz cleared, with
// no abc left as a cut value, and abc just fits.
TEST(MediaType, RefusesABoundaryThatDoesNotFit) {
    char out[4] = "xyz";
    EXPECT_FALSE(multipart_boundary("multipart/form-data; boundary=abcd", out, sizeof out));
    EXPECT_STREQ(out, "");
    EXPECT_TRUE(multipart_boundary("multipart/form-data; boundary=abc", out, sizeof out));
    EXPECT_STREQ(out, "abc");
}

}  // namespace
