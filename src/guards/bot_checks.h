#pragma once

#include <cstddef>
#include <cstdint>

#include "guards/verdict.h"

/// Every finding of the bot checks: its name, the code written to the state
/// file, the words of the log line, whether the widget may fetch a new
/// challenge and try again, and whether it is held whatever "Bot verdict"
/// says (a found virus: a refusal would tell its sender that the scanner
/// caught it). A check adds a finding with one row here.
#define TOVANEL_BOT_FINDINGS(X)                                                                 \
    X(ProofMissing, "pow-missing", "no proof of work", true, false)                             \
    X(ProofMalformed, "pow-malformed", "proof of work not readable", false, false)              \
    X(ProofForged, "pow-forged", "proof of work not signed by this gateway", false, false)      \
    X(ProofWrong, "pow-wrong", "proof of work not solved", false, false)                        \
    X(ProofExpired, "pow-expired", "proof of work expired", true, false)                        \
    X(ProofFuture, "pow-future", "proof of work issued in the future", false, false)            \
    X(ProofReused, "pow-reused", "proof of work used before", true, false)                      \
    X(ProofUnremembered, "pow-unremembered", "proof of work cannot be remembered", true, false) \
    X(ProofNoKey, "pow-no-key", "proof of work not checked: no usable key", false, false)       \
    X(TooFast, "too-fast", "filled faster than Minimum fill seconds", false, false)             \
    X(Virus, "virus", "a virus found in a file, which was removed", false, true)                \
    X(TooManyLinks, "links", "more links than Max links", false, false)                         \
    X(BlockedWord, "blocked-word", "a phrase of Blocked words", false, false)                   \
    X(BlockedSender, "blocked-sender", "a sender of Blocked senders", false, false)             \
    X(FieldNotAllowed, "field-not-allowed", "a field not in Allowed fields", false, false)

enum class BotFinding {
#define TOVANEL_BOT_FINDING_NAME(name, code, words, retry, held) name,
    TOVANEL_BOT_FINDINGS(TOVANEL_BOT_FINDING_NAME)
#undef TOVANEL_BOT_FINDING_NAME
};

/// The findings of one submission, each at most once.
struct BotFindings {
    uint32_t set;
};

void bot_finding_add(BotFindings* findings, BotFinding finding);
bool bot_finding_has(const BotFindings& findings, BotFinding finding);

/// The state file's reason for the findings: their codes joined by ",", in
/// the table's order ("pow-missing,too-fast"). Cut to fit `capacity`.
void bot_findings_codes(const BotFindings& findings, char* out, size_t capacity);

/// The findings' words for a log line, joined by "; ".
void bot_findings_words(const BotFindings& findings, char* out, size_t capacity);

/// Whether a new challenge may help: the proof was missing, expired or used.
bool bot_findings_retry(const BotFindings& findings);

/// "Bot verdict": what a submission with findings gets.
enum class BotVerdict { Hold, Refuse };

/// Passes a submission without findings. Else holds it (recorded, answered
/// as if mailed) or refuses it (the refusal page, 403), `why` naming every
/// finding ("held: bot checks failed: ..."); a finding that is held whatever
/// the verdict is never refused. A hold where the state cannot be kept is
/// the caller's to turn into a refusal (bot_hold_refused).
Verdict bot_guard(const BotFindings& findings, BotVerdict verdict, FailReason* why);

/// The refusal of a held submission whose state line could not be written
/// (`not_kept` says why): nothing is held where nobody can find it.
Verdict bot_hold_refused(const BotFindings& findings, const FailReason& not_kept, FailReason* why);
