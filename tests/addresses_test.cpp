/*
 * Runs tables of addresses through recipients_allowed and sender_is_plain_address and compares the
 * verdicts. Recipients are judged in two modes: with a null list, where bare local names pass, and
 * with a configured list, where only what it names passes. A refusal must also leave a reason that
 * is not empty and stays on one line.
 */
#include "mailer/addresses.h"

#include <gtest/gtest.h>

namespace {

TEST(RecipientsAllowed, WithoutAListOnlyBareLocalNamesPass) {
    struct Case {
        const char* mailto;
        bool want;
    } cases[] = {
        {"", true},
        {"webmaster", true},
        {"web.master_1+forms", true},
        {"sales, support", true},
        {"someone@example.org", false},
        {"a%b", false},
        {"a!b", false},
        {"\"quoted\"", false},
        {"-oQ/tmp", false},
        {".dot", false},
        {"sales,,support", false},
        {"sales,", false},
        {"a b", false},
        {"a\x01", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mailto);
        // The text starts out empty, so on a refusal the check below passes only if the call
        // itself wrote a reason.
        FailReason reason = {""};
        EXPECT_EQ(recipients_allowed(c.mailto, nullptr, &reason), c.want);
        if (!c.want) {
            EXPECT_NE(reason.text[0], '\0');
        }
    }
}

TEST(RecipientsAllowed, AListIsTheWholeTruth) {
    // Entries are separated by commas, spaces or tabs and come in three kinds: a bare name, a full
    // address, and "@domain" for one local part at exactly that domain. Domains match in any case,
    // local parts do not. One recipient outside the list refuses the whole mailto.
    const char* list = "webmaster, sales@Example.ORG\t@forms.example.net";
    struct Case {
        const char* mailto;
        bool want;
    } cases[] = {
        {"webmaster", true},
        {"support", false},
        {"sales@example.org", true},
        {"Sales@example.org", false},
        {"sales@example.org.evil", false},
        {"anyone@FORMS.example.net", true},
        {"anyone@sub.forms.example.net", false},
        {"webmaster, anyone@forms.example.net", true},
        {"webmaster, intruder@elsewhere.org", false},
        {"a%b@forms.example.net", false},
        {"a@b@forms.example.net", false},
        {"@forms.example.net", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mailto);
        FailReason reason;
        EXPECT_EQ(recipients_allowed(c.mailto, list, &reason), c.want);
    }
}

TEST(RecipientsAllowed, ReasonStaysOneLine) {
    FailReason reason;
    // The refused input holds CR and LF itself, so a reason that quoted it unchanged would break
    // into two lines.
    ASSERT_FALSE(recipients_allowed("evil\r\nX-Injected: 1", nullptr, &reason));
    EXPECT_EQ(std::string(reason.text).find_first_of("\r\n"), std::string::npos);
}

TEST(SenderIsPlainAddress, AcceptsOneAddressAndNothingElse) {
    struct Case {
        const char* sender;
        bool want;
    } cases[] = {
        {"visitor@example.org", true},
        {"first.last+tag@mail.example.org", true},
        {"", false},
        {"visitor", false},
        {"@example.org", false},
        {"visitor@", false},
        {"a@b@c", false},
        {"a b@example.org", false},
        {"a@example.org,b@example.org", false},
        {"<a@example.org>", false},
        {"\"a\"@example.org", false},
        {"'a'@example.org", false},
        {"-f@example.org", false},
        {"a@example.org\r\nBcc: x@y", false},
        {"a\x7f@example.org", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sender);
        EXPECT_EQ(sender_is_plain_address(c.sender), c.want);
    }
}

}  // namespace
