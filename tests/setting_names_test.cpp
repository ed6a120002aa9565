/*
 * Checks the search that suggests a known setting name for a misspelt one. The first test pins the
 * distance measure by itself, the second the choice made among the mailer's names, and the third
 * runs the search over the gateway's own table. A suggestion is given only for a name that is
 * close but not already right.
 */
#include "request/setting_names.h"

#include <string>

#include <gtest/gtest.h>

#include "request/gateway_settings.h"

namespace {

TEST(SettingNames, EditDistanceTable) {
    struct Case {
        const char* a;
        const char* b;
        size_t limit;
        // A distance above the limit is given as limit + 1: "abcdef" to "a" takes 5 deletions but
        // yields 3 under limit 2. Swapped neighbours cost one edit, as in "Sedner".
        size_t want;
    };
    const Case cases[] = {
        {"Sender", "Sender", 2, 0},   {"sender", "SENDER", 2, 0}, {"Sendr", "Sender", 2, 1},
        {"Sedner", "Sender", 2, 1},   {"Snedre", "Sender", 2, 2}, {"Honeypot feld", "Honeypot field", 2, 1},
        {"Timeout", "Charset", 2, 3}, {"", "TLS", 5, 3},          {"TLS", "", 5, 3},
        {"abcdef", "a", 2, 3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(edit_distance(c.a, c.b, c.limit), c.want) << c.a << " / " << c.b;
}

TEST(SettingNames, ClosestNameTable) {
    size_t count = 0;
    const char* const* mailer = mailer_setting_names(&count);
    struct Case {
        const char* name;
        // nullptr stands for two outcomes: the name is already known, whatever its case, or
        // nothing is near enough.
        const char* want;
    };
    const Case cases[] = {
        {"Sendr", "Sender"},
        {"SMTP Sever", "SMTP server"},
        {"smtpserver", "SMTP server"},
        {"SMTP_server", "SMTP server"},
        {"TSL", "TLS"},
        {"TL", "TLS"},
        {"Sender", nullptr},
        {"sender", nullptr},
        {"Zebra", nullptr},
        {"T", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        const char* got = closest_name(c.name, mailer, count);
        if (c.want)
            EXPECT_STREQ(got, c.want) << c.name;
        else
            EXPECT_EQ(got, nullptr) << c.name << " gave " << got;
    }
}

// Every row of the settings table is one of the names the check knows: a
// slip of any of them by one letter finds it again.
TEST(SettingNames, EachGatewaySettingIsFoundFromASlip) {
    size_t count = 0;
    const SettingRow* rows = gateway_setting_rows(&count);
    // Keeps the loops below from passing on an empty or nearly empty table.
    ASSERT_GT(count, 10u);
    const char* names[64];
    ASSERT_LE(count, sizeof names / sizeof names[0]);
    for (size_t i = 0; i < count; ++i)
        names[i] = rows[i].name;
    for (size_t i = 0; i < count; ++i) {
        std::string slip(rows[i].name);
        // Drops the middle letter: "Timeout" has 7, so index 3 goes and "Timout" is looked up.
        slip.erase(slip.size() / 2, 1);
        EXPECT_STREQ(closest_name(slip.c_str(), names, count), rows[i].name) << slip;
    }
}

}  // namespace
