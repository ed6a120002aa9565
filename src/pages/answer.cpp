/*
 * Turns the outcome of a request into the CGI answer written to the context's stream, driven by
 * one table of rows. answer_write picks the row and sends JSON, a redirect, a bare header or an
 * HTML page, with the page bodies coming from pages.h. When answer_waits_for_mailer is false, the
 * same answer can go out in two steps: answer_write_reply before the mailer runs, then
 * answer_write_page_end with the final outcome. The context is shared by all of these and is not
 * changed, except that the JSON answer cuts up its `missing` text.
 */
#include "pages/answer.h"

#include <cstring>

#include "common/strings.h"
#include "pages/json_text.h"
#include "pages/pages.h"

namespace {

using Body = AnswerRow::Body;

// Rows are filled by position, so the values must follow the member order of AnswerRow. The first
// row is also the fallback of answer_row and must stay first. The last column counts only when the
// after_status before it is not null. NotMailed, for example, gives a plain form the reply page
// and a failure line, a script a 502 with "not_mailed", and a form answered after mailing a 502
// with the not-sent page.
const AnswerRow kAnswers[] = {
    {Outcome::NoSubmission, nullptr, false, nullptr, Body::Empty, nullptr, nullptr, nullptr, Body::Empty},
    {Outcome::Challenge, nullptr, false, "Cache-Control: no-store\n", Body::None, "200 OK", nullptr, nullptr,
     Body::None},
    {Outcome::NoChallenge, nullptr, false, "Cache-Control: no-store\n", Body::None, "503 Service Unavailable",
     "no_challenge", nullptr, Body::None},
    {Outcome::Preflight, "204 No Content", false,
     "Access-Control-Allow-Methods: POST\nAccess-Control-Allow-Headers: Accept, Content-Type\n"
     "Access-Control-Max-Age: 600\n",
     Body::None, nullptr, nullptr, nullptr, Body::None},
    {Outcome::OtherMethod, "405 Method Not Allowed", true, nullptr, Body::None, nullptr, nullptr, nullptr, Body::None},
    {Outcome::MethodRefused, "405 Method Not Allowed", true, nullptr, Body::Refusal, "405 Method Not Allowed",
     "method_not_allowed", nullptr, Body::Refusal},
    {Outcome::RateLimited, "429 Too Many Requests", false, "Retry-After: 60\n", Body::Refusal, "429 Too Many Requests",
     "rate_limited", nullptr, Body::Refusal},
    {Outcome::NoSpace, "503 Service Unavailable", false, nullptr, Body::Refusal, "503 Service Unavailable", "no_space",
     nullptr, Body::Refusal},
    {Outcome::NotRecorded, nullptr, false, nullptr, Body::IoError, "500 Internal Server Error", "not_recorded", nullptr,
     Body::IoError},
    {Outcome::Held, nullptr, false, nullptr, Body::Reply, "200 OK", nullptr, nullptr, Body::Reply},
    {Outcome::MissingFields, "422 Unprocessable Content", false, nullptr, Body::MissingFields,
     "422 Unprocessable Content", "missing_fields", nullptr, Body::MissingFields},
    {Outcome::Refused, nullptr, false, nullptr, Body::ReplyWithFailure, "403 Forbidden", "refused", "403 Forbidden",
     Body::Refusal},
    {Outcome::BotRefused, "403 Forbidden", false, nullptr, Body::Refusal, "403 Forbidden", "refused", nullptr,
     Body::Refusal},
    {Outcome::NotMailed, nullptr, false, nullptr, Body::ReplyWithFailure, "502 Bad Gateway", "not_mailed",
     "502 Bad Gateway", Body::NotSent},
    {Outcome::Mailed, nullptr, false, nullptr, Body::Reply, "200 OK", nullptr, nullptr, Body::Reply},
};

// The lines that every answer carries, last.
void add_cors_lines(const AnswerContext& context, TextBuilder* builder) {
    // `cors_origin` must not be null, since its first byte is read; "" leaves out both lines.
    if (context.cors_origin[0])
        builder->add("Access-Control-Allow-Origin: ").add(context.cors_origin).add("\nVary: Origin\n");
}

// The status (HTML or JSON), Allow and other lines of `row`, then the CORS
// lines.
void build_lines(const AnswerContext& context, const AnswerRow& row, const char* status, char* lines, size_t capacity) {
    TextBuilder builder(lines, capacity);
    // Without a Status line the CGI server answers 200, so a null status is a plain success.
    if (status)
        builder.add("Status: ").add(status).add('\n');
    if (row.allow)
        builder.add(context.post_only ? "Allow: POST\n" : "Allow: GET, POST\n");
    if (row.lines)
        builder.add(row.lines);
    add_cors_lines(context, &builder);
}

void write_html_start(const AnswerContext& context, const AnswerRow& row) {
    char lines[1024];
    build_lines(context, row, row.status, lines, sizeof lines);
    // The buffer is empty when the row has no status, Allow or other lines and no origin is
    // listed; null then stands for no lines.
    write_html_header(context.out, lines[0] ? lines : nullptr, context.page_charset);
}

// Expects a row whose json_status is set, which answer_write checks first. The order of the
// branches matters: Challenge has no error code and would otherwise be answered as {"ok":true},
// and MissingFields has one and would otherwise lose its list of names.
void write_json(const AnswerContext& context, const AnswerRow& row) {
    char lines[1024];
    build_lines(context, row, row.json_status, lines, sizeof lines);
    text_puts(context.out, lines);
    text_puts(context.out, "Content-type: application/json\n\n");
    if (row.outcome == Outcome::Challenge) {
        text_puts(context.out, context.challenge);
        text_puts(context.out, "\n");
    } else if (row.outcome == Outcome::MissingFields) {
        // The names are the form's own list, cut at ", " by required_missing.
        const char* names[kMostRequiredFields];
        size_t count = 0;
        // Cuts the list in place: "name, email" becomes "name" and "email", with names[] pointing
        // into the same buffer. An empty list gives a count of 0, and names past
        // kMostRequiredFields are left out. Afterwards `missing` reads as its first name only, so
        // nothing may print the whole list later.
        for (char* p = context.missing; *p && count < kMostRequiredFields;) {
            names[count++] = p;
            char* separator = std::strstr(p, ", ");
            if (!separator)
                break;
            *separator = '\0';
            p = separator + 2;
        }
        write_json_missing_fields(context.out, names, count);
    } else if (row.json_code && context.retry) {
        write_json_error_retry(context.out, row.json_code);
    } else if (row.json_code) {
        // Dropped files are reported only on success; an answer with an error code ends here
        // without them.
        write_json_error(context.out, row.json_code);
    } else if (context.dropped_count > 0) {
        write_json_ok_dropped(context.out, context.dropped, context.dropped_count);
    } else {
        write_json_ok(context.out);
    }
}

void write_redirect(const AnswerContext& context) {
    // Always with a Status line: a CGI server takes a bare local Location
    // for a redirect of its own, and a reload would resend.
    char lines[kRedirectCapacity + 1024];
    // The buffer holds a full redirect target plus 1024 bytes for the fixed text and the CORS
    // lines.
    TextBuilder builder(lines, sizeof lines);
    builder.add("Status: 303 See Other\nLocation: ").add(context.redirect).add('\n');
    add_cors_lines(context, &builder);
    write_bare_header(context.out, lines);
}

}  // namespace

// An outcome without a row gets the first one, an HTML header with no body, so the reference is
// always valid.
const AnswerRow& answer_row(Outcome outcome) {
    for (const AnswerRow& row : kAnswers) {
        if (row.outcome == outcome)
            return row;
    }
    return kAnswers[0];
}

bool answer_write_reply(const AnswerContext& context, FailReason* why) {
    // The mailer has not run yet, so the Mailed row stands in for the final outcome. This is sound
    // because Held, Refused and NotMailed have the same HTML header: no status, no Allow and no
    // extra lines. A row that changes this must not be answered through this path.
    write_html_start(context, answer_row(Outcome::Mailed));
    return write_reply_page(context.out, *context.fields, context.message_dir, why);
}

// The notices are independent, so one answer may carry several. The failure line follows the row's
// plain HTML body, not its after_body; answer_write never gets here for a row whose after_body
// replaced a failing reply.
void answer_write_page_end(const AnswerContext& context, Outcome outcome) {
    if (context.dropped_over_limit)
        write_file_dropped_notice(context.out);
    if (context.dropped_short_of_space)
        write_file_not_stored_notice(context.out);
    if (context.dropped_type)
        write_file_type_notice(context.out);
    if (answer_row(outcome).body == Body::ReplyWithFailure)
        text_puts(context.out, "<H1>Error calling blat ...</H1>");
}

bool answer_waits_for_mailer(const AnswerContext& context, Outcome outcome) {
    Body body = answer_row(outcome).body;
    // Only the two reply bodies can start early, because their header does not depend on how
    // mailing ends. A redirect must wait, as it replaces the page only on success.
    return context.json || context.redirect || context.after_mailing ||
           (body != Body::Reply && body != Body::ReplyWithFailure);
}

bool answer_write(const AnswerContext& context, Outcome outcome, FailReason* why) {
    // A copy, because the after-mailing values below overwrite two members and the table is shared
    // and const.
    AnswerRow row = answer_row(outcome);
    // JSON comes before the redirect and the after-mailing values. Rows without a json_status,
    // such as Preflight, go on to the HTML answer even for a script.
    if (context.json && row.json_status) {
        write_json(context, row);
        return true;
    }
    if (context.after_mailing && row.after_status) {
        row.status = row.after_status;
        row.body = row.after_body;
    }
    switch (row.body) {
    case Body::None: {
        char lines[1024];
        build_lines(context, row, row.status, lines, sizeof lines);
        write_bare_header(context.out, lines);
        return true;
    }
    case Body::Empty:
        write_html_start(context, row);
        return true;
    case Body::Refusal:
        write_html_start(context, row);
        write_refusal_page(context.out);
        return true;
    case Body::IoError:
        write_html_start(context, row);
        write_error_page(context.out);
        return true;
    case Body::MissingFields:
        write_html_start(context, row);
        write_missing_fields_page(context.out, context.missing);
        return true;
    case Body::NotSent:
        write_html_start(context, row);
        write_not_sent_page(context.out);
        return true;
    case Body::Reply:
    case Body::ReplyWithFailure:
        break;
    }
    // A failed submission is not redirected: with ReplyWithFailure the visitor gets the reply page
    // and the failure line instead.
    if (context.redirect && row.body == Body::Reply) {
        write_redirect(context);
        return true;
    }
    bool sent = answer_write_reply(context, why);
    answer_write_page_end(context, outcome);
    return sent;
}
