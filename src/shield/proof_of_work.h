#pragma once

#include <cstddef>
#include <cstdint>

#include "common/fail_reason.h"
#include "guards/bot_checks.h"
#include "shield/pow_payload.h"

/// The settings of the proof of work and the time trap.
struct ShieldRule {
    /// "Proof of work" is on: challenges are issued and every submission
    /// must bring a solution.
    bool proof_of_work;
    /// "Proof of work field"; null for the widget's own name, "altcha".
    const char* field;
    /// "Challenge lifetime", seconds.
    unsigned long lifetime;
    /// "Proof of work cost": PBKDF2 iterations of each try.
    unsigned long cost;
    /// "Minimum fill seconds": a solution used sooner after its challenge
    /// was issued is a finding; 0 for no time trap.
    unsigned long min_fill_seconds;
};

constexpr char kDefaultProofField[] = "altcha";

/// A challenge hides its counter among this many: a visitor's browser
/// tries half of them on average, each costing "Proof of work cost".
constexpr uint32_t kPowCounterSpan = 1000;

/// Room for a challenge's JSON.
constexpr size_t kPowChallengeCapacity = 512;

/// The field that carries the solution, as the form posted it.
struct ProofField {
    char value[kPowFieldCapacity];
    /// The field came, at least once; the first is kept.
    bool given;
    /// Its value did not fit `value`: no solution is that long.
    bool overlong;
};

const char* proof_field_name(const ShieldRule& rule);

/// Issues a new challenge, signed with the key of `dir` (made when there is
/// none yet), expiring `rule.lifetime` seconds after `now` (Unix seconds),
/// as the JSON that the widget reads. False, with `why`, when there is no
/// usable key or the crypto library fails.
bool pow_issue(const ShieldRule& rule, const char* dir, const FailReason* shared, int64_t now, char* out,
               size_t capacity, FailReason* why);

/// Checks the submission's solution, adding each finding to `findings`:
/// missing, unreadable, not signed with the key of `dir`, expired, issued
/// in the future, not solved, too fast, used before or not to be
/// remembered. Returns false when something besides the visitor's input
/// stood in the way (the key, the used-solution file), `trouble` saying
/// what, for a log line of its own.
bool pow_check(const ShieldRule& rule, const ProofField& field, const char* dir, const FailReason* shared, int64_t now,
               BotFindings* findings, FailReason* trouble);
