/*
 * Checks how a list of required names is compared with the fields a form sent. A test resets a
 * presence table, may note name and value pairs in it, and then asks which required names are
 * missing. The answer comes back as a count and as text joined by a comma and a blank. The count
 * and the text can differ, because the text is bounded by the caller's buffer and the count is
 * not.
 */
#include "guards/required_fields.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(RequiredFields, NamesMissingOrBlankAreListedInTheirOrder) {
    // Being static, the table outlives a run of the test, so the reset has to come before the
    // first note.
    static FieldPresence presence;
    presence_reset(&presence);
    presence_note(&presence, "name", "Bob");
    presence_note(&presence, "comment", " \t ");
    presence_note(&presence, "phone", "");
    presence_note(&presence, "email", " bob@example.org ");

    struct Case {
        const char* name;
        const char* required;
        size_t want_count;
        const char* want_missing;
    } cases[] = {
        {"all present", "name,email", 0, ""},
        {"blanks around names", "  name ,\temail\t", 0, ""},
        {"blank value is missing", "name, comment", 1, "comment"},
        {"empty value is missing", "phone", 1, "phone"},
        {"absent and blank, in order", "zip, name, comment", 2, "zip, comment"},
        {"empty entries skipped", ",,name,,", 0, ""},
        {"names match exactly", "Name", 1, "Name"},
        {"nothing required", "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char missing[256];
        EXPECT_EQ(required_missing(c.required, presence, missing, sizeof missing), c.want_count);
        EXPECT_STREQ(missing, c.want_missing);
    }
}

TEST(RequiredFields, AtMost32NamesAreChecked) {
    static FieldPresence presence;
    presence_reset(&presence);
    std::string required;
    for (int i = 0; i < 40; ++i)
        required += "f" + std::to_string(i) + ",";
    char missing[1024];
    // None of f0 to f39 was noted, yet the count stops at the cap: f31 is the last name looked at,
    // f32 the first ignored.
    EXPECT_EQ(required_missing(required.c_str(), presence, missing, sizeof missing), kMostRequiredFields);
    EXPECT_EQ(std::string(missing).find("f32"), std::string::npos) << missing;
    EXPECT_NE(std::string(missing).find("f31"), std::string::npos) << missing;
}

TEST(RequiredFields, AListThatDoesNotFitIsCutAtAWholeName) {
    static FieldPresence presence;
    presence_reset(&presence);
    char missing[12];
    // "alpha, beta" and its terminator fill the 12 bytes exactly. The name "gamma" is dropped from
    // the text but still counted.
    EXPECT_EQ(required_missing("alpha, beta, gamma", presence, missing, sizeof missing), 3u);
    EXPECT_STREQ(missing, "alpha, beta");
}

TEST(RequiredFields, AFormWithMoreNamesThanTheTableCountsEveryNameAsPresent) {
    static FieldPresence presence;
    presence_reset(&presence);
    for (int i = 0; i < 5000; ++i)
        presence_note(&presence, ("field" + std::to_string(i)).c_str(), "x");
    EXPECT_TRUE(presence.overflowed);
    char missing[64];
    // After an overflow an unstored name can't be told from an absent one, so even a name never
    // noted must not be reported.
    EXPECT_EQ(required_missing("never-sent", presence, missing, sizeof missing), 0u);
}

}  // namespace
