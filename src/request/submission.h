#pragma once

#include <cstdint>

#include "common/clock.h"
#include "common/fail_reason.h"
#include "common/form_fields.h"
#include "guards/free_space.h"
#include "guards/required_fields.h"
#include "record/message_file.h"
#include "record/uploads.h"
#include "request/multipart_form.h"

/// One submission as it is recorded: its fields, its message file, its
/// files, and what the decoding saw.
struct Submission {
    FormFields fields;
    MessageFile message;
    /// The static form buffer: nothing of its size lives on the stack.
    char* form;
    FieldPresence presence;
    UploadSet uploads;
    MultipartReport multipart;
    /// The proof-of-work field, when "Proof of work" is on.
    ProofField proof;
};

/// How much of a submission is decoded and kept.
struct SubmissionLimits {
    unsigned long max_form_bytes;
    unsigned long max_upload_bytes;
    /// "Honeypot field"; null for none.
    const char* honeypot_field;
    /// "Keep line breaks".
    bool keep_line_breaks;
    /// What must stay free while the record and the files are written.
    SpaceFloor floor;
    /// "Proof of work field" while "Proof of work" is on; null otherwise.
    const char* proof_field;
    /// "Allowed upload types" (null: every type) and the virus scan.
    const char* allowed_types = nullptr;
    const ScanRule* scan = nullptr;
    /// The content rules' scan of every pair, which also hashes them and
    /// the kept files when it is hashing; null for none.
    ContentScan* content = nullptr;
};

/// The most that this submission can make on disk: its record (the body as
/// far as it is decoded, each byte at its worst expansion, and the lines
/// the gateway adds) and its files, up to "Max upload bytes".
SpaceNeed submission_need(const SubmissionLimits& limits, bool is_post, uint64_t query_length);

/// Creates the message file named in `s->message`, records the time and
/// every pair of the submission: the POST body from standard input (read
/// never past CONTENT_LENGTH, the rest of a body past the limit drained),
/// or, with `query_length` of them in `s->form`, a query string. Past a
/// limit the record ends with its Tovanel-Cut line and a log line says so.
/// Everything is written out before it returns, so that a full disk shows
/// in the answer and a cut record is never mailed as sent. Returns false,
/// with `why`, when the message file or a kept file could not be written;
/// the files written so far are removed then.
bool submission_record(Submission* s, const SubmissionLimits& limits, bool is_post, uint64_t query_length,
                       const RequestTime& now, FailReason* why);
