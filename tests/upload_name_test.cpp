/*
 * Checks how a visitor's file name becomes one that can be stored, and how a number is added to
 * tell apart files of the same name. Both steps keep a short extension when they cut, and both
 * respect the capacity of the buffer, terminator included. The tables give the exact result for
 * each rule and for the lengths on either side of a limit.
 */
#include "record/upload_name.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// The buffer is 8 bytes longer than the capacity passed on, and those bytes must still be #
// afterwards. The name ends at the first zero, so a missing terminator would leave # in the result
// and fail the comparison.
std::string safe_name(const std::string& visitor_name, size_t capacity = kUploadNameCapacity) {
    std::string out(capacity + 8, '#');
    upload_safe_name(visitor_name.c_str(), &out[0], capacity);
    // Nothing past the capacity is written.
    EXPECT_EQ(out.substr(capacity), std::string(8, '#'));
    return out.substr(0, out.find('\0'));
}

TEST(UploadName, MakesASafeName) {
    const std::string long_stem(120, 'a');
    struct Case {
        const char* name;
        std::string visitor_name;
        std::string want;
    } cases[] = {
        {"plain", "report.pdf", "report.pdf"},
        {"kept bytes", "A-z_0.9", "A-z_0.9"},
        {"blanks and symbols", "my report (final)!.pdf", "my_report__final__.pdf"},
        {"unix path", "/home/ann/report.pdf", "report.pdf"},
        {"windows path", "C:\\Users\\ann\\report.pdf", "report.pdf"},
        {"mixed separators", "a\\b/c\\d.txt", "d.txt"},
        {"path ending in a separator", "dir/", "file"},
        {"utf-8 bytes each", "caf\xC3\xA9.txt", "caf__.txt"},
        {"leading dots", "...htaccess", "htaccess"},
        {"dot dot", "..", "file"},
        {"dots after a path", "../../.ssh", "ssh"},
        {"inner and trailing dots kept", "a..b.", "a..b."},
        {"empty", "", "file"},
        {"only unsafe bytes", "\xE2\x82\xAC", "___"},
        {"control bytes", "a\r\nb\tc", "a__b_c"},
        {"colon", "a:b.txt", "a_b.txt"},
        {"device", "CON", "_CON"},
        {"device with extension", "con.txt", "_con.txt"},
        {"device with two extensions", "nul.tar.gz", "_nul.tar.gz"},
        {"device in any case", "Aux", "_Aux"},
        {"com port", "com1.log", "_com1.log"},
        {"lpt port", "LPT9", "_LPT9"},
        {"prn", "prn.pdf", "_prn.pdf"},
        {"com without digit", "com.txt", "com.txt"},
        {"com zero", "com0", "com0"},
        {"com ten", "com10", "com10"},
        {"device as prefix only", "console.txt", "console.txt"},
        {"device after a path", "x/con", "_con"},
        {"device after dropped dots", ".con.txt", "_con.txt"},
        {"one hundred bytes", std::string(96, 'a') + ".pdf", std::string(96, 'a') + ".pdf"},
        {"long name keeps its extension", long_stem + ".pdf", std::string(96, 'a') + ".pdf"},
        {"long name without extension", long_stem, std::string(100, 'a')},
        {"sixteen-byte extension kept", long_stem + "." + std::string(15, 'e'),
         std::string(84, 'a') + "." + std::string(15, 'e')},
        {"longer extension cut at the end", long_stem + "." + std::string(16, 'e'), std::string(100, 'a')},
        {"long device name", "con." + long_stem, "_con." + std::string(95, 'a')},
        {"cut counts the mapped bytes", std::string(60, ' ') + std::string(60, 'b') + ".c",
         std::string(60, '_') + std::string(38, 'b') + ".c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got = safe_name(c.visitor_name);
        EXPECT_EQ(got, c.want);
        EXPECT_LE(got.size(), kMaxUploadNameLength);
    }
}

TEST(UploadName, CutsToASmallCapacity) {
    // One byte goes to the terminator, so 8 leaves 7: "rep" and ".pdf".
    EXPECT_EQ(safe_name("report.pdf", 8), "rep.pdf");
    EXPECT_EQ(safe_name("report", 4), "rep");
    EXPECT_EQ(safe_name("", 3), "fi");
    // The device prefix is put on before the cut, so "con" in one byte leaves the underscore and
    // not "c".
    EXPECT_EQ(safe_name("con", 2), "_");
    EXPECT_EQ(safe_name("x", 1), "");
}

TEST(UploadName, NumbersANameBeforeItsExtension) {
    const std::string hundred = std::string(96, 'a') + ".pdf";
    struct Case {
        const char* name;
        std::string safe_name;
        int n;
        bool want_ok;
        std::string want;
    } cases[] = {
        {"extension", "report.pdf", 2, true, "report-2.pdf"},
        {"no extension", "report", 2, true, "report-2"},
        {"last extension", "archive.tar.gz", 3, true, "archive.tar-3.gz"},
        {"large number", "a.txt", 2147483647, true, "a-2147483647.txt"},
        {"trailing dot", "a.", 2, true, "a-2."},
        {"long name cut before the number", hundred, 12, true, std::string(93, 'a') + "-12.pdf"},
        {"long extension goes last", "a." + std::string(20, 'e'), 2, true, "a." + std::string(20, 'e') + "-2"},
        {"device stays prefixed", "_con.txt", 2, true, "_con-2.txt"},
        {"zero", "report.pdf", 0, false, ""},
        {"negative", "report.pdf", -1, false, ""},
        {"empty name", "", 2, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The old text must be gone on refusal too, since those cases expect an empty string.
        char out[kUploadNameCapacity] = "untouched";
        EXPECT_EQ(upload_numbered_name(c.safe_name.c_str(), c.n, out, sizeof out), c.want_ok);
        EXPECT_EQ(std::string(out), c.want);
    }
}

TEST(UploadName, NumberedNameFitsItsCapacity) {
    // Eight bytes are usable: "-2.pdf" takes 6 of them and leaves 2 for the stem.
    char out[9];
    EXPECT_TRUE(upload_numbered_name("report.pdf", 2, out, sizeof out));
    EXPECT_STREQ(out, "re-2.pdf");
    // Six bytes would hold "-2.pdf" but nothing of the stem, so the call fails and leaves empty
    // text.
    char tiny[7];
    EXPECT_FALSE(upload_numbered_name("report.pdf", 2, tiny, sizeof tiny));
    EXPECT_STREQ(tiny, "");
}

}  // namespace
