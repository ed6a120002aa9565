/*
 * Checks how a recipient list is counted and how alias names in it give way to the addresses
 * behind them. The expansion asks a callback about possible alias names, here look_up on an
 * AliasTable or look_up_in_settings on the text of a settings file. It hands back two lists: all,
 * with the aliases replaced, and visitors, with the entries that were no alias. One test passes
 * visitors on to recipients_allowed, since that split decides what the allow-list sees. ExpandCase
 * and check serve the tests of both expansion functions.
 */
#include "mailer/recipients.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/reg_file.h"
#include "common/strings.h"
#include "mailer/addresses.h"

namespace {

// Entries are split at commas and count when something besides blanks and tabs is left, so "a,,b"
// gives 2 and " , " gives 0.
TEST(RecipientCount, CountsEntriesThatHoldMoreThanBlanks) {
    struct Case {
        const char* list;
        size_t want;
    } cases[] = {
        {"", 0},    {" ", 0},         {"webmaster", 1},
        {"a,b", 2}, {"a, b ,\tc", 3}, {"a,,b", 2},
        {",a,", 1}, {" , ", 0},       {"orders@example.org, help@example.org", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        EXPECT_EQ(recipient_count(c.list), c.want);
    }
}

struct Alias {
    const char* name;
    std::string value;  // "\x01" stands for a value that cannot be read
};

// The aliases of a settings file, and the names that were looked up.
struct AliasTable {
    std::vector<Alias> aliases;
    std::vector<std::string> asked;
};

// The context must be an AliasTable. The name is noted before the search, so names without an
// alias show up in asked as well. Names match ignoring ASCII case: "SALES" finds "sales".
AliasAnswer look_up(void* context, const char* name, char* value, size_t capacity) {
    auto* table = static_cast<AliasTable*>(context);
    table->asked.push_back(name);
    for (const Alias& alias : table->aliases) {
        if (!equals_ascii_nocase(alias.name, name))
            continue;
        // An alias that exists but has no usable value must not pass for NotAlias, which would
        // leave its name in the list as an entry of the visitor. A value that copy_whole cannot
        // place in the capacity counts as unusable too.
        if (alias.value == "\x01" || !copy_whole(value, capacity, alias.value.c_str()))
            return AliasAnswer::Unusable;
        return AliasAnswer::Found;
    }
    return AliasAnswer::NotAlias;
}

// The value of "big" is 3000 + 12 = 3012 bytes: one copy stays under the limit of 4096, while
// "big,big" needs 3012 + 1 + 3012 = 6025 and passes it. "loop" points at another alias to show
// that a result is not looked up again.
AliasTable standard_aliases() {
    return {{
                {"sales", "orders@example.org"},
                {"Support", " help@example.org,\tdesk@example.org "},
                {"loop", "sales"},
                {"local", "webmaster"},
                {"bad", "orders@example.org, not an address"},
                {"routing", "a%b@example.org"},
                {"empty", ""},
                {"blank", "  "},
                {"trailing", "orders@example.org,"},
                {"unreadable", "\x01"},
                {"newline", "orders@example.org\r\nBcc: victim@example.net"},
                {"big", std::string(3000, 'a') + "@example.org"},
            },
            {}};
}

struct ExpandCase {
    const char* name;
    std::string mailto;
    ExpandResult want;
    std::string want_all;
    std::string want_visitors;
};

// The cases that expect a refusal also expect both lists empty, so no half-built list is left to
// use. The reason must be there and hold no line break, even when the refused alias value has one,
// as "newline" does.
void check(const ExpandCase& c, ExpandResult got, const Recipients& out, const char* reason) {
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(out.all, c.want_all);
    EXPECT_EQ(out.visitors, c.want_visitors);
    if (c.want != ExpandResult::Expanded) {
        std::string why = reason;
        EXPECT_NE(why, "");
        EXPECT_EQ(why.find_first_of("\r\n"), std::string::npos) << why;
    }
}

// Shows which bytes go to which list. For "sales, webmaster" the alias is replaced while the other
// entry keeps its blank in both lists, so visitors is " webmaster". An empty entry belongs to the
// visitor: "sales," leaves "," in visitors, not an empty list.
TEST(ExpandAliases, ReplacesAliasNamesAndKeepsTheVisitorsEntries) {
    const std::string big = std::string(3000, 'a') + "@example.org";
    ExpandCase cases[] = {
        {"empty", "", ExpandResult::Expanded, "", ""},
        {"no alias keeps the bytes", "webmaster, someone@example.org ", ExpandResult::Expanded,
         "webmaster, someone@example.org ", "webmaster, someone@example.org "},
        {"alias", "sales", ExpandResult::Expanded, "orders@example.org", ""},
        {"alias name in another case", "SALES", ExpandResult::Expanded, "orders@example.org", ""},
        {"blanks around the name", " sales\t", ExpandResult::Expanded, "orders@example.org", ""},
        {"two addresses, blanks dropped", "support", ExpandResult::Expanded, "help@example.org,desk@example.org", ""},
        {"alias then visitor", "sales, webmaster", ExpandResult::Expanded, "orders@example.org, webmaster",
         " webmaster"},
        {"visitor then alias", "webmaster,sales", ExpandResult::Expanded, "webmaster,orders@example.org", "webmaster"},
        {"alias twice", "sales,sales", ExpandResult::Expanded, "orders@example.org,orders@example.org", ""},
        {"not expanded again", "loop", ExpandResult::Expanded, "sales", ""},
        {"alias to a local name", "local", ExpandResult::Expanded, "webmaster", ""},
        {"an address is no alias name", "sales@example.org", ExpandResult::Expanded, "sales@example.org",
         "sales@example.org"},
        {"empty entry after an alias", "sales,", ExpandResult::Expanded, "orders@example.org,", ","},
        {"empty entry between", "sales,,webmaster", ExpandResult::Expanded, "orders@example.org,,webmaster",
         ",webmaster"},
        {"big alias fits", "big", ExpandResult::Expanded, big, ""},
        {"bad address in alias", "bad", ExpandResult::BadAlias, "", ""},
        {"routing characters in alias", "sales, routing", ExpandResult::BadAlias, "", ""},
        {"empty alias", "empty", ExpandResult::BadAlias, "", ""},
        {"blank alias", "blank", ExpandResult::BadAlias, "", ""},
        {"empty entry in alias", "trailing", ExpandResult::BadAlias, "", ""},
        {"unreadable alias", "webmaster, unreadable", ExpandResult::BadAlias, "", ""},
        {"line break in alias", "newline", ExpandResult::BadAlias, "", ""},
        {"too long after expansion", "big,big", ExpandResult::TooLong, "", ""},
        {"too long from the visitor", std::string(kExpandedRecipientsMax + 1, 'a'), ExpandResult::TooLong, "", ""},
    };
    for (const ExpandCase& c : cases) {
        SCOPED_TRACE(c.name);
        AliasTable table = standard_aliases();
        Recipients out;
        // Starts empty so that check notices a refusal that gives no reason.
        FailReason reason = {""};
        ExpandResult got = expand_aliases(c.mailto.c_str(), look_up, &table, &out, &reason);
        check(c, got, out, reason.text);
    }
}

// Entries that cannot be an alias name do not reach the callback and do not make the expansion
// fail: one with "@", with an inner blank, with "-" or "." in front, or of 256 characters. The two
// names left must be asked for in list order, once each.
TEST(ExpandAliases, LooksUpOnlyLocalNames) {
    AliasTable table = standard_aliases();
    Recipients out;
    FailReason reason;
    std::string long_name(256, 'a');
    std::string mailto = "someone@example.org, sa les, -sales, .x, " + long_name + ", sales, web.master_1+x";
    ASSERT_EQ(expand_aliases(mailto.c_str(), look_up, &table, &out, &reason), ExpandResult::Expanded);
    std::vector<std::string> want = {"sales", "web.master_1+x"};
    EXPECT_EQ(table.asked, want);
}

// A bad address is reported with its alias and the entry at fault. When the whole list is too long
// no single alias is to blame, so none is named.
TEST(ExpandAliases, ReasonNamesTheAlias) {
    struct Case {
        const char* mailto;
        const char* want;
    } cases[] = {
        {"bad", "alias \"bad\": recipient \"not an address\" is not a plain address"},
        {"empty", "alias \"empty\": holds no address"},
        {"unreadable", "alias \"unreadable\": cannot be read"},
        {"big,big", "recipients after alias expansion pass 4096 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mailto);
        AliasTable table = standard_aliases();
        Recipients out;
        FailReason reason = {""};
        expand_aliases(c.mailto, look_up, &table, &out, &reason);
        EXPECT_STREQ(reason.text, c.want);
    }
}

// What the mailer hand-off does with the two lists: alias addresses reach
// the mailer without "Allowed recipients", the visitor's entries do not.
TEST(ExpandAliases, OnlyTheVisitorsEntriesMeetTheAllowList) {
    // With just "webmaster" allowed, a case passes when visitors is empty or holds that name
    // alone. "sales," and "sales, " are refused because an empty or blank entry is left in
    // visitors.
    const char* allowed = "webmaster";
    struct Case {
        const char* mailto;
        bool want_allowed;
    } cases[] = {
        {"sales", true},
        {"sales, support", true},
        {"sales, webmaster", true},
        {"sales, intruder@evil.example", false},
        {"intruder@evil.example, sales", false},
        {"sales,", false},
        {"sales,,support", false},
        {"sales, ", false},
        {"webmaster", true},
        {"postmaster", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mailto);
        AliasTable table = standard_aliases();
        Recipients out;
        FailReason reason;
        ASSERT_EQ(expand_aliases(c.mailto, look_up, &table, &out, &reason), ExpandResult::Expanded);
        EXPECT_EQ(recipients_allowed(out.visitors, allowed, &reason), c.want_allowed)
            << "visitors \"" << out.visitors << "\"";
        // Without aliases the allow-list sees exactly what it saw before.
        EXPECT_EQ(recipients_allowed(c.mailto, allowed, &reason),
                  c.want_allowed && std::string(out.visitors) == c.mailto);
    }
}

// The lookup that the gateway builds on the settings reader, which matches
// value names ignoring case.
AliasAnswer look_up_in_settings(void* context, const char* name, char* value, size_t capacity) {
    // The context is the whole text of the file. reg_file_find answers just yes or no, so this
    // lookup has no way to report Unusable.
    const std::string& text = *static_cast<const std::string*>(context);
    bool found = reg_file_find(text.data(), text.size(), "SOFTWARE\\Tovanel\\Aliases", name, value, capacity);
    return found ? AliasAnswer::Found : AliasAnswer::NotAlias;
}

// Both aliases are asked for in another case than the file writes them. The blank inside the
// stored value is dropped while the one before webmaster stays, and the two addresses of "Support"
// bring the count to 4.
TEST(ExpandAliases, WorksWithTheSettingsReader) {
    std::string settings =
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tovanel\\Aliases]\r\n"
        "\"sales\"=\"orders@example.org\"\r\n"
        "\"Support\"=\"help@example.org, desk@example.org\"\r\n";
    Recipients out;
    FailReason reason;
    ASSERT_EQ(expand_aliases("SUPPORT, webmaster, Sales", look_up_in_settings, &settings, &out, &reason),
              ExpandResult::Expanded);
    EXPECT_STREQ(out.all, "help@example.org,desk@example.org, webmaster,orders@example.org");
    EXPECT_STREQ(out.visitors, " webmaster");
    EXPECT_EQ(recipient_count(out.all), 4u);
}

// Differs from expand_aliases in that an entry which is no alias must itself be a local name or a
// plain address, an empty list is refused, and blanks around entries are dropped. visitors is
// empty in every case, so a check of that list finds no entry.
TEST(ExpandDefaultRecipient, TakesAnAddressOrAnAliasAllTrusted) {
    ExpandCase cases[] = {
        {"local name", "webmaster", ExpandResult::Expanded, "webmaster", ""},
        {"address", "someone@example.org", ExpandResult::Expanded, "someone@example.org", ""},
        {"blanks dropped", " someone@example.org ", ExpandResult::Expanded, "someone@example.org", ""},
        {"alias", "sales", ExpandResult::Expanded, "orders@example.org", ""},
        {"alias in another case", "SUPPORT", ExpandResult::Expanded, "help@example.org,desk@example.org", ""},
        {"list", "sales, someone@example.org", ExpandResult::Expanded, "orders@example.org,someone@example.org", ""},
        {"empty", "", ExpandResult::BadAlias, "", ""},
        {"blank", "  ", ExpandResult::BadAlias, "", ""},
        {"not an address", "not an address", ExpandResult::BadAlias, "", ""},
        {"routing characters", "a%b@example.org", ExpandResult::BadAlias, "", ""},
        {"domain only", "@example.org", ExpandResult::BadAlias, "", ""},
        {"empty entry", "sales,", ExpandResult::BadAlias, "", ""},
        {"bad alias", "bad", ExpandResult::BadAlias, "", ""},
        {"unreadable alias", "unreadable", ExpandResult::BadAlias, "", ""},
        {"line break", "someone@example.org\r\nBcc: victim@example.net", ExpandResult::BadAlias, "", ""},
        {"too long", "big, big", ExpandResult::TooLong, "", ""},
    };
    for (const ExpandCase& c : cases) {
        SCOPED_TRACE(c.name);
        AliasTable table = standard_aliases();
        Recipients out;
        FailReason reason = {""};
        ExpandResult got = expand_default_recipient(c.mailto.c_str(), look_up, &table, &out, &reason);
        check(c, got, out, reason.text);
    }
}

}  // namespace
