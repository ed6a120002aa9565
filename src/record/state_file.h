#pragma once

#include <cstddef>

#include "common/clock.h"
#include "common/fail_reason.h"

/// The file beside the message files that says how each submission ended.
constexpr char kStateFileName[] = "tovanel.state";

/// The longest line, its line end included: one write of it is never split
/// among other processes' lines.
constexpr size_t kStateLineCapacity = 512;

/// How long a writer waits for another to finish its line.
constexpr int kStateLockWaitMs = 200;

enum class SubmissionState { Mailed, NotMailed, Refused, Honeypot, Held, Duplicate };

/// Why a submission ended as it did; each is a fixed word in the file.
enum class StateReason {
    Sent,           ///< The mailer took the mail.
    Mailer,         ///< The mailer could not start, was ended, or reported failure.
    Settings,       ///< The settings could not be read.
    Origin,         ///< The page's origin is not listed.
    Recipients,     ///< The recipients are not allowed or too many.
    MissingFields,  ///< A field of Tovanel-Required was missing.
    Honeypot,       ///< The honeypot field was filled.
    Resent,         ///< Mailed again by the administrator.
    Bot,            ///< A bot check failed; the entry's `codes` name which.
    Released,       ///< A held submission mailed by the administrator.
    Duplicate,      ///< The same content came from the same client just before.
};

/// One line of the state file. Nothing in it is the visitor's: the message
/// file's name is the gateway's own, the rest words from fixed lists.
struct StateEntry {
    RequestTime time;
    /// The message file's path; only its last component is written.
    const char* message_name;
    SubmissionState state;
    StateReason reason;
    unsigned long recipients;
    unsigned long files;
    /// With StateReason::Bot: the findings' codes, written as the reason.
    const char* codes = nullptr;
    /// A duplicate's first copy, the name of its message file: the reason
    /// then names it instead of a word.
    const char* first_copy = nullptr;
};

const char* state_word(SubmissionState state);
const char* state_reason_word(StateReason reason);

/// Finds the state named `word` ("not mailed"); false for another word.
bool state_from_word(const char* word, SubmissionState* out);

/// Writes the entry as one line, "TIME<TAB>FILE<TAB>STATE<TAB>REASON<TAB>
/// recipients=N<TAB>files=N" and LF, TIME as 2026-12-31T23:59:59+0100,
/// REASON the first copy's name where there is one.
/// Returns its length, or 0 when it does not fit in `capacity`.
size_t state_format_line(const StateEntry& entry, char* out, size_t capacity);

/// Appends the entry's line to the state file in `dir`, under the file's
/// lock, the file made and opened as a private file (file_open_private).
/// `shared` is why `dir` is not private, or null when it is: then nothing is
/// written. On failure `why` says why, naming the file.
bool state_append(const char* dir, const FailReason* shared, const StateEntry& entry, FailReason* why);
