/*
 * Feeds URL-encoded form text to form_decode and checks both of its results: the control fields it
 * fills in memory and the pair lines it writes to the message file. The two can differ on purpose,
 * as a value may be cut or refused as a field and yet be recorded whole. The helper decode creates
 * a message, runs the decoder, closes the file and reads it back. The last test checks the path
 * rule by itself.
 */
#include "request/form_decode.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "test_files.h"

namespace {

// What one run leaves behind, copied out before the scratch directory goes away.
struct Decoded {
    FormFields fields;
    std::string record;  // pair lines only, as written to disk
};

// Runs the decoder on one text. The temp_dir given is the value in force beforehand, so a test can
// tell a refused directory from an accepted one.
Decoded decode(const std::string& text, const char* temp_dir = "/start", const DecodeWatch* watch = nullptr) {
    ScratchDir dir;
    MessageFile message;
    std::string dir_name = dir.path().string();
    message_build_name(&message, dir_name.c_str(), RequestTime{2000, 3, 5, 0, 9, 4, 7});
    message_create(&message);
    EXPECT_FALSE(message_in_error(&message));

    Decoded d;
    std::memset(&d.fields, 0, sizeof d.fields);
    std::strcpy(d.fields.temp_dir, temp_dir);
    std::string buffer = text;
    // The decoder gets a writable buffer of the full form size, padded with zeros, so the text is
    // terminated. Text longer than kFormBufferSize would be cut here.
    buffer.resize(kFormBufferSize, '\0');
    form_decode(&buffer[0], &d.fields, &message, watch);
    // Closed before reading, so that everything written has reached the file.
    message_close(&message);
    d.record = read_file(message.name);
    return d;
}

TEST(FormDecode, SplitsDecodesAndRecordsEveryPair) {
    struct Case {
        const char* name;
        std::string text;
        // A pair is written as name, equals sign and value with a blank on either side, then a
        // blank before the line end; hence the two blanks after flag, which has no value.
        std::string want_record;
    } cases[] = {
        {"empty pieces skipped", "a=1&&b=2&", "a = 1 \r\nb = 2 \r\n"},
        {"leading ampersand", "&a=1", "a = 1 \r\n"},
        {"plus and escapes", "subject=1%2B1+is+2", "subject = 1+1 is 2 \r\n"},
        {"encoded line end becomes two spaces", "subject=line1%0D%0Aline2", "subject = line1  line2 \r\n"},
        {"escapes", "name=%41%62c", "name = Abc \r\n"},
        {"escapes in lower case", "name=%ab%cd%ef%2f%3a", "name = \xAB\xCD\xEF/: \r\n"},
        {"escapes in capitals", "name=%AB%CD%EF%2F%3A", "name = \xAB\xCD\xEF/: \r\n"},
        {"escapes in mixed case", "name=%c3%A9%C3%a9", "name = \xC3\xA9\xC3\xA9 \r\n"},
        {"percent at end vanishes", "name=100%", "name = 100 \r\n"},
        {"bad escape drops percent", "name=%g0", "name = g0 \r\n"},
        {"short escape", "name=%4", "name = 4 \r\n"},
        {"decoded percent starts nothing", "name=%25A1", "name = %A1 \r\n"},
        {"percent before high byte", "name=%\xC3\xA9", "name = \xC3\xA9 \r\n"},
        {"plus kept in name", "first+name=Bob", "first+name = Bob \r\n"},
        {"further equals in value", "eq=a=b", "eq = a=b \r\n"},
        {"nul ends value", "name=Bob%00Smith", "name = Bob \r\n"},
        {"split before decoding", "a%26b=c%3Dd", "a&b = c=d \r\n"},
        {"semicolon is no separator", "a=1;b=2", "a = 1;b=2 \r\n"},
        {"piece without equals is a name", "a=1&flag&b=2", "a = 1 \r\nflag =  \r\nb = 2 \r\n"},
        {"raw line end in value is a space", "c=x\ny", "c = x y \r\n"},
        {"line feed in name is a space", "a%0Ab=1", "a b = 1 \r\n"},
        {"carriage return in name is a space", "a%0Db=1", "a b = 1 \r\n"},
        {"empty name", "=v", " = v \r\n"},
        {"a line of the gateway's own", "Tovanel-Cut=kept+9+of+9+bytes", "Tovanel?Cut = kept 9 of 9 bytes \r\n"},
        {"any name the gateway keeps for itself", "Tovanel-=x&Tovanel-page=y",
         "Tovanel? = x \r\nTovanel?page = y \r\n"},
        {"control fields as they came", "Tovanel-Page=t.htm&Tovanel-Required=a",
         "Tovanel-Page = t.htm \r\nTovanel-Required = a \r\n"},
        {"only the exact prefix", "tovanel-cut=x&XTovanel-Cut=y", "tovanel-cut = x \r\nXTovanel-Cut = y \r\n"},
    };
    // Splitting comes before decoding, so a%26b=c%3Dd is one pair, and a decoded percent sign is
    // not looked at again: %25A1 ends as %A1. A name that begins with Tovanel- but is not a known
    // control field has its dash written as a question mark, so a sender cannot forge one of the
    // gateway's own lines in the record.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode(c.text).record, c.want_record);
    }
}

TEST(FormDecode, KeptLineBreaksContinueTheirPairAndNeverStartOne) {
    struct Case {
        const char* name;
        std::string text;
        bool keep;
        // Kept line breaks are followed by two blanks. That indent is what tells a continued value
        // from a new pair: a comment with a second line mailto = x must not read as a recipient.
        std::string want_record;
        // The subject is checked in memory too, since a line break there must become blanks even
        // when breaks are kept: a, CR, LF, b gives a and b with two blanks between.
        const char* want_subject;
    } cases[] = {
        {"off: each CR and LF a space", "comment=Guten+Tag%2C%0D%0A%0D%0AMit+Gr%C3%BC%C3%9Fen%0Ax%0Dy", false,
         "comment = Guten Tag,    Mit Gr\xC3\xBC\xC3\x9F"
         "en x y \r\n",
         ""},
        {"on: CR LF and LF continue the pair, a lone CR a space",
         "comment=Guten+Tag%2C%0D%0A%0D%0AMit+Gr%C3%BC%C3%9Fen%0Ax%0Dy", true,
         "comment = Guten Tag,\r\n  \r\n  Mit Gr\xC3\xBC\xC3\x9F"
         "en\r\n  x y \r\n",
         ""},
        {"on: a line that would read as a pair is indented", "comment=hi%0Amailto+%3D+x", true,
         "comment = hi\r\n  mailto = x \r\n", ""},
        {"on: the fields that steer never keep them", "subject=a%0D%0Ab&mailto=x%0Ay&Tovanel-Page=p%0Aq", true,
         "subject = a  b \r\nmailto = x y \r\nTovanel-Page = p q \r\n", "a  b"},
        {"on: names stay one line", "a%0Ab=1", true, "a b = 1 \r\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the switch for keeping line breaks is set; the other members stay null.
        DecodeWatch watch{nullptr, nullptr, c.keep, nullptr, nullptr, nullptr};
        Decoded d = decode(c.text, "/start", &watch);
        EXPECT_EQ(d.record, c.want_record);
        EXPECT_STREQ(d.fields.subject, c.want_subject);
    }
}

TEST(FormDecode, FillsTheControlFields) {
    // The last mailto wins, though both are recorded. Names match exactly, so Mailto and a name
    // with a trailing blank are recorded but fill nothing.
    Decoded d = decode("mailto=x&mailto=y&subject=Hi&sender=a%40b.org&name=Bob&Mailto=z&name%20=w");
    EXPECT_STREQ(d.fields.mailto, "y");
    EXPECT_STREQ(d.fields.subject, "Hi");
    EXPECT_STREQ(d.fields.sender, "a@b.org");
    EXPECT_STREQ(d.fields.name, "Bob");
    EXPECT_EQ(d.record,
              "mailto = x \r\nmailto = y \r\nsubject = Hi \r\nsender = a@b.org \r\nname = Bob \r\n"
              "Mailto = z \r\nname  = w \r\n");
}

TEST(FormDecode, CutsLongTextValuesButRecordsThemWhole) {
    std::string long_name(300, 'n');
    Decoded d = decode("name=" + long_name);
    // A text field holds 255 bytes and the closing zero.
    EXPECT_EQ(std::string(d.fields.name), std::string(255, 'n'));
    EXPECT_EQ(d.record, "name = " + long_name + " \r\n");
}

TEST(FormDecode, ACutFallsBetweenTwoCharactersOfUtf8Text) {
    // In the first case 254 letters and a two-byte character make 256 bytes. Cutting at 255 would
    // leave half the character, so it goes as a whole and 254 remain. With 253 letters the
    // character ends on byte 255 and stays, and only the x is lost. The last case begins with a
    // byte that is not valid UTF-8, so the text is cut at 255 and half a character remains.
    struct Case {
        const char* name;
        std::string value;  // as sent, percent-encoded where it is not ASCII
        std::string want;
    } cases[] = {
        {"a two-byte character across the 255th byte", std::string(254, 's') + "%C3%BC", std::string(254, 's')},
        {"one that ends on it", std::string(253, 's') + "%C3%BCx", std::string(253, 's') + "\xC3\xBC"},
        {"a four-byte one", std::string(252, 's') + "%F0%9F%98%80", std::string(252, 's')},
        {"text that is not UTF-8 is cut where it is", "%FF" + std::string(253, 's') + "%C3%BC",
         "\xFF" + std::string(253, 's') + "\xC3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(std::string(decode("subject=" + c.value).fields.subject), c.want);
    }
}

// A cut address names another mailbox: the sender is taken whole or not at all.
TEST(FormDecode, ASenderTooLongIsNotTaken) {
    // This address is 126 bytes long and fits; the one below has 128 and does not.
    Decoded fits = decode("sender=" + std::string(120, 's') + "%40x.org");
    EXPECT_EQ(std::string(fits.fields.sender), std::string(120, 's') + "@x.org");
    std::string long_sender = std::string(122, 's') + "@x.org";
    // The short address comes first and would be accepted, so the empty result shows that a later
    // one that is too long also clears it.
    Decoded d = decode("sender=a@x.org&sender=" + long_sender);
    EXPECT_STREQ(d.fields.sender, "");
    EXPECT_EQ(d.record, "sender = a@x.org \r\nsender = " + long_sender + " \r\n");
}

TEST(FormDecode, PathFieldsFollowThePathRule) {
    struct Case {
        const char* name;
        std::string text;
        // Null stands for the longest page that fits, 255 characters, which the loop compares
        // against a built string.
        const char* want_page;
        const char* want_temp;
    } cases[] = {
        {"relative page", "Tovanel-Page=thanks.htm", "thanks.htm", "/start"},
        {"relative dir", "Tovanel-TempDir=mailout", "", "mailout"},
        {"empty page empties", "Tovanel-Page=a.htm&Tovanel-Page=", "", "/start"},
        {"empty dir refused", "Tovanel-TempDir=", "", "/start"},
        {"dotdot refused", "Tovanel-Page=a.htm&Tovanel-Page=x/../y", "a.htm", "/start"},
        {"absolute refused", "Tovanel-TempDir=%2Fetc", "", "/start"},
        {"backslash refused", "Tovanel-TempDir=%5Cwin", "", "/start"},
        {"drive refused", "Tovanel-Page=C:x.htm", "", "/start"},
        {"too long refused, not cut", "Tovanel-Page=" + std::string(256, 'p'), "", "/start"},
        {"longest that fits", "Tovanel-Page=" + std::string(255, 'p'), nullptr, "/start"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Decoded d = decode(c.text);
        if (c.want_page)
            EXPECT_STREQ(d.fields.page, c.want_page);
        else
            EXPECT_EQ(std::string(d.fields.page), std::string(255, 'p'));
        EXPECT_STREQ(d.fields.temp_dir, c.want_temp);
        // A refused path is still recorded, so the message shows what was sent.
        EXPECT_NE(d.record.find("Tovanel-"), std::string::npos) << "the pair is recorded";
    }
}

TEST(FormPathAllowed, RefusesEverythingButPlainRelativePaths) {
    // Two dots are refused only as a whole path component, so ..x/a and a/.../b pass while a/..
    // does not. Slash and backslash both count as separators on every platform, also when mixed as
    // in a/..\b, and a drive letter is refused even without a separator after it.
    struct Case {
        const char* path;
        bool want;
    } cases[] = {
        {"thanks.htm", true},
        {"pages/thanks.htm", true},
        {"pages\\thanks.htm", true},
        {"..x/a", true},
        {"a/.../b", true},
        {"", false},
        {"/etc/passwd", false},
        {"\\windows", false},
        {"..", false},
        {"../a", false},
        {"a/..", false},
        {"a\\..\\b", false},
        {"a/..\\b", false},
        {"C:\\x", false},
        {"c:x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(form_path_allowed(c.path), c.want);
    }
}

}  // namespace
