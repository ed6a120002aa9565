#pragma once

#include <cstddef>

#include "common/fail_reason.h"
#include "common/form_fields.h"
#include "common/outcome.h"
#include "common/text_stream.h"

/// What the answer to one request needs beside its outcome.
struct AnswerContext {
    TextOut* out;
    /// The answer is for a page's script: JSON where its outcome has a JSON
    /// answer.
    bool json;
    /// The request's listed Origin, for the CORS lines of every answer; ""
    /// for none.
    const char* cors_origin;
    /// Named in every HTML answer's Content-type; null for none.
    const char* page_charset;
    /// Only POST is allowed, as the Allow line says.
    bool post_only;
    /// "Answer after mailing": the HTML answer of a recorded submission
    /// waits for the mailer and tells how it ended, as JSON does.
    bool after_mailing;
    /// Where the browser goes after a mailed or held submission; null to
    /// send the page.
    const char* redirect;
    /// The missing required fields, joined by ", ", for MissingFields. The
    /// JSON answer splits the list in place.
    char* missing;
    /// The fields whose files were left out, and why: over the limit, or
    /// with the file system at its floor; each has its notice.
    const char* const* dropped;
    size_t dropped_count;
    bool dropped_over_limit;
    bool dropped_short_of_space;
    bool dropped_type;
    /// A new challenge may help: the JSON refusal says "retry":true.
    bool retry;
    /// The body of a Challenge answer, one line of JSON.
    const char* challenge;
    /// For the reply page: the form's fields, and where message and
    /// uploaded files are kept (never sent as a page).
    const FormFields* fields;
    const char* message_dir;
};

/// One row of the answer table: what each outcome answers, as HTML and as
/// JSON. They differ on purpose: the HTML page goes out before the mailer
/// runs, so a recorded submission's page cannot carry the mail's status,
/// while a script waits for it.
struct AnswerRow {
    Outcome outcome;
    /// The HTML answer's Status line text; null for none (200).
    const char* status;
    /// An Allow line follows the status.
    bool allow;
    /// Header lines after them, each ended by "\n"; null for none.
    const char* lines;
    enum class Body {
        None,              ///< No Content-type, no body.
        Empty,             ///< The HTML Content-type and no body.
        Refusal,           ///< The refusal page.
        IoError,           ///< The I/O error page.
        MissingFields,     ///< The missing-fields page.
        Reply,             ///< The page file or the built-in thank-you page, or the redirect.
        ReplyWithFailure,  ///< The reply page, then the failure line.
        NotSent,           ///< The page that says the message was kept but not sent on.
    } body;
    /// The JSON answer's status; null when scripts get the HTML answer.
    const char* json_status;
    /// Its error code; null for {"ok":true}.
    const char* json_code;
    /// With "Answer after mailing", the Status line text and body instead;
    /// a null status keeps the row's HTML answer.
    const char* after_status;
    Body after_body;
};

/// The row of `outcome`.
const AnswerRow& answer_row(Outcome outcome);

/// Writes the whole answer of `outcome`. Returns false, with `why`, when a
/// page file was named but not sent: the built-in page went instead.
bool answer_write(const AnswerContext& context, Outcome outcome, FailReason* why);

/// Whether the answer must wait until the mailer has run: JSON, a redirect,
/// every page but the reply and, with "Answer after mailing", every answer
/// depend on how it ends. Otherwise the reply
/// page goes out first (answer_write_reply), so that the visitor does not
/// wait on the mailer's SMTP dialogue; its failure line can only follow.
bool answer_waits_for_mailer(const AnswerContext& context, Outcome outcome);

/// The header and the reply page of a recorded submission. Returns false,
/// with `why`, as answer_write does.
bool answer_write_reply(const AnswerContext& context, FailReason* why);

/// What follows the reply page once the mailer has run: the notice of a
/// file left out, and the failure line when `outcome` says the mail did not
/// go.
void answer_write_page_end(const AnswerContext& context, Outcome outcome);
