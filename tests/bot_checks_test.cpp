/*
 * Pins how a set of bot findings becomes codes for the record, words for a reader, a retry flag
 * and a verdict. The tests build a set with findings_of, hand the same set to the three formatters
 * and to bot_guard, and compare the text exactly. The chosen BotVerdict decides between holding
 * and refusing, while the findings alone decide whether there is anything to act on.
 */
#include "guards/bot_checks.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

BotFindings findings_of(std::initializer_list<BotFinding> list) {
    BotFindings findings{};
    for (BotFinding finding : list)
        bot_finding_add(&findings, finding);
    return findings;
}

TEST(BotChecks, NoFindingPasses) {
    // The reason starts zeroed, so finding it still empty shows that a pass writes no reason.
    FailReason why{};
    for (BotVerdict verdict : {BotVerdict::Hold, BotVerdict::Refuse})
        EXPECT_EQ(bot_guard(BotFindings{}, verdict, &why).kind, VerdictKind::Pass);
    EXPECT_STREQ(why.text, "");
}

TEST(BotChecks, EveryFindingIsNamedOnceInTheTablesOrder) {
    struct Case {
        const char* label;
        BotFindings findings;
        const char* codes;
        const char* words;
        // True for the forms that may be sent again, such as one with an expired proof; false for
        // a forged proof or a missing key.
        bool retry;
    } cases[] = {
        {"missing", findings_of({BotFinding::ProofMissing}), "pow-missing", "no proof of work", true},
        {"forged", findings_of({BotFinding::ProofForged}), "pow-forged", "proof of work not signed by this gateway",
         false},
        {"two, added out of order and twice",
         findings_of({BotFinding::TooFast, BotFinding::ProofExpired, BotFinding::TooFast}), "pow-expired,too-fast",
         "proof of work expired; filled faster than Minimum fill seconds", true},
        {"no key", findings_of({BotFinding::ProofNoKey}), "pow-no-key", "proof of work not checked: no usable key",
         false},
        {"reused", findings_of({BotFinding::ProofReused}), "pow-reused", "proof of work used before", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        char codes[256], words[1024];
        bot_findings_codes(c.findings, codes, sizeof codes);
        bot_findings_words(c.findings, words, sizeof words);
        EXPECT_STREQ(codes, c.codes);
        EXPECT_STREQ(words, c.words);
        EXPECT_EQ(bot_findings_retry(c.findings), c.retry);

        FailReason why{};
        Verdict held = bot_guard(c.findings, BotVerdict::Hold, &why);
        EXPECT_EQ(held.kind, VerdictKind::Hold);
        EXPECT_EQ(held.outcome, Outcome::Held);
        EXPECT_EQ(std::string(why.text), std::string("held: bot checks failed: ") + c.words);
        // The reason still holds the text of the hold here, so the exact comparison also shows
        // that a refusal replaces it and does not append.
        Verdict refused = bot_guard(c.findings, BotVerdict::Refuse, &why);
        EXPECT_EQ(refused.kind, VerdictKind::Refuse);
        EXPECT_EQ(refused.outcome, Outcome::BotRefused);
        EXPECT_EQ(std::string(why.text), std::string("refused: bot checks failed: ") + c.words);
    }
}

TEST(BotChecks, AHoldThatCannotBeKeptIsARefusalThatSaysWhy) {
    FailReason not_kept{}, why{};
    std::strcpy(not_kept.text, "state not kept: /tmp: is writable by group or others");
    Verdict verdict = bot_hold_refused(findings_of({BotFinding::ProofMissing}), not_kept, &why);
    EXPECT_EQ(verdict.kind, VerdictKind::Refuse);
    EXPECT_EQ(verdict.outcome, Outcome::BotRefused);
    EXPECT_STREQ(why.text,
                 "refused, as hold cannot be kept (state not kept: /tmp: is writable by group or others): "
                 "bot checks failed: no proof of work");
}

// The state file's line has room for every finding at once.
TEST(BotChecks, AllFindingsFitTheCodesRoom) {
    // Sets every bit, which gives the longest list of codes.
    BotFindings all{~0u};
    char codes[512];
    bot_findings_codes(all, codes, sizeof codes);
    // A text of 511 characters would fill the room and might have been cut, so the length has to
    // stay below that.
    EXPECT_LT(std::strlen(codes), sizeof codes - 1);
    EXPECT_NE(std::strstr(codes, "pow-missing,"), nullptr);
}

}  // namespace
