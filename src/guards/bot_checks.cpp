/*
 * Keeps the bot findings of a submission as bits of one word and turns them into codes, log words
 * and a verdict. Checks add their findings first; the rest walks the table in order and tests the
 * bit of each row. The reporting functions only read the set, so they can be called in any order
 * once it is filled.
 */
#include "guards/bot_checks.h"

#include "common/strings.h"

namespace {

struct FindingRow {
    const char* code;
    const char* words;
    bool retry;
    bool held;
};

// Built from the same list as the BotFinding enum, so a row's index is both the enum value and the
// bit number.
const FindingRow kFindings[] = {
#define TOVANEL_BOT_FINDING_ROW(name, code, words, retry, held) {code, words, retry, held},
    TOVANEL_BOT_FINDINGS(TOVANEL_BOT_FINDING_ROW)
#undef TOVANEL_BOT_FINDING_ROW
};
constexpr size_t kFindingCount = sizeof kFindings / sizeof kFindings[0];
static_assert(kFindingCount <= 32, "the findings of a submission are bits of one word");

}  // namespace

void bot_finding_add(BotFindings* findings, BotFinding finding) {
    // Adding a finding twice changes nothing. The set must start at zero, as bits are only ever
    // added here.
    findings->set |= 1u << static_cast<unsigned>(finding);
}

bool bot_finding_has(const BotFindings& findings, BotFinding finding) {
    return (findings.set >> static_cast<unsigned>(finding)) & 1u;
}

// A set of 513 has bits 0 and 9, which gives "pow-missing,too-fast" whichever was added first.
void bot_findings_codes(const BotFindings& findings, char* out, size_t capacity) {
    TextBuilder codes(out, capacity);
    const char* separator = "";
    for (size_t i = 0; i < kFindingCount; ++i) {
        if (!bot_finding_has(findings, static_cast<BotFinding>(i)))
            continue;
        codes.add(separator).add(kFindings[i].code);
        separator = ",";
    }
}

void bot_findings_words(const BotFindings& findings, char* out, size_t capacity) {
    TextBuilder text(out, capacity);
    const char* separator = "";
    for (size_t i = 0; i < kFindingCount; ++i) {
        if (!bot_finding_has(findings, static_cast<BotFinding>(i)))
            continue;
        text.add(separator).add(kFindings[i].words);
        separator = "; ";
    }
}

bool bot_findings_retry(const BotFindings& findings) {
    // One finding that allows a retry is enough, even beside others that do not.
    for (size_t i = 0; i < kFindingCount; ++i)
        if (kFindings[i].retry && bot_finding_has(findings, static_cast<BotFinding>(i)))
            return true;
    return false;
}

Verdict bot_guard(const BotFindings& findings, BotVerdict verdict, FailReason* why) {
    if (!findings.set)
        return verdict_pass();
    // This must come before the reason is written, as both the word "held" and the returned
    // verdict depend on it. A virus found along with too many links is held even when `verdict`
    // came in as Refuse.
    for (size_t i = 0; i < kFindingCount; ++i)
        if (kFindings[i].held && bot_finding_has(findings, static_cast<BotFinding>(i)))
            verdict = BotVerdict::Hold;
    char words[1024];
    bot_findings_words(findings, words, sizeof words);
    fail_reason_format(why, "%s: bot checks failed: %s", verdict == BotVerdict::Hold ? "held" : "refused", words);
    if (verdict == BotVerdict::Hold)
        return {VerdictKind::Hold, Outcome::Held};
    return verdict_refuse(Outcome::BotRefused);
}

// Looks at neither the configured verdict nor the `held` column, so even a virus finding is
// refused here.
Verdict bot_hold_refused(const BotFindings& findings, const FailReason& not_kept, FailReason* why) {
    char words[1024];
    bot_findings_words(findings, words, sizeof words);
    fail_reason_format(why, "refused, as hold cannot be kept (%s): bot checks failed: %s", not_kept.text, words);
    return verdict_refuse(Outcome::BotRefused);
}
