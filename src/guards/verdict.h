#pragma once

#include "common/fail_reason.h"
#include "common/outcome.h"

/// What a guard decides about a submission. Every guard takes what it reads
/// and returns one, with its reason in a FailReason for the log line.
enum class VerdictKind {
    Pass,        ///< Nothing to say.
    PassLogged,  ///< Passes, but the administrator must learn why the guard could not judge.
    Refuse,      ///< Answered with `outcome`; before the record, nothing is recorded.
    Hold,        ///< Recorded, not mailed, answered as if mailed.
};

struct Verdict {
    VerdictKind kind;
    Outcome outcome;
};

inline Verdict verdict_pass() {
    return {VerdictKind::Pass, Outcome::Mailed};
}

inline Verdict verdict_refuse(Outcome outcome) {
    return {VerdictKind::Refuse, outcome};
}
