#include "request/request.h"

#include <cstdio>
#include <cstring>

#include "common/clock.h"
#include "common/env.h"
#include "common/files.h"
#include "common/form_fields.h"
#include "common/log.h"
#include "common/process.h"
#include "common/strings.h"
#include "common/text_stream.h"
#include "mailer/handoff.h"
#include "mailer/recipients.h"
#include "pages/json_text.h"
#include "pages/pages.h"
#include "record/message_file.h"
#include "request/cgi_input.h"
#include "request/client_address.h"
#include "request/form_decode.h"
#include "request/gateway_settings.h"
#include "request/media_type.h"
#include "request/multipart_form.h"
#include "request/negotiate.h"
#include "request/origin.h"
#include "request/rate_limit.h"
#include "request/required_fields.h"

namespace {

const char kNoMessageFile[] = "-";

enum class Method { None, Get, Post, Other };

/// How a recorded submission ended, which decides the answer.
enum class Outcome { Mailed, Silent, MissingFields, Refused, NotMailed };

/// The one request of this process. The driver owns it and hands each step
/// the parts it reads and writes.
struct Request {
    RequestTime now;
    GatewaySettings settings;
    FormFields fields;
    MessageFile message;
    TextOut out;
    /// The static form buffer: nothing of its size lives on the stack.
    char* form;
    FieldPresence presence;
    /// Answers go out as JSON, for a page's script.
    bool json;
    /// The request's Origin when it is listed: CORS answers carry it.
    char cors_origin[kOriginCapacity];
    /// The page that sent the request is not on a listed origin, shown so.
    bool origin_refused;
    char origin_shown[128];
    /// Header lines that every answer carries.
    char common_headers[kOriginCapacity + 64];
    Recipients recipients;
    char missing[kRequiredCapacity];
    /// Where the message file goes, before the form can name another
    /// directory for the output file.
    char message_dir[kTempDirCapacity];
    UploadSet uploads;
    MultipartReport multipart;
};

void set_temp_dir(FormFields* fields) {
    // A TEMP that does not fit counts as absent: a cut path names another file.
    long length = env_get("TEMP", fields->tempDir, sizeof fields->tempDir);
    if (length < 0 || static_cast<size_t>(length) >= sizeof fields->tempDir)
        copy_whole(fields->tempDir, sizeof fields->tempDir, kDefaultTempDir);
}

// A value longer than the buffer is cut, which can only make it differ.
bool env_equals_nocase(const char* name, const char* expected, bool* present) {
    char value[64];
    long length = env_get(name, value, sizeof value);
    *present = length >= 0;
    return *present && static_cast<size_t>(length) < sizeof value && equals_ascii_nocase(value, expected);
}

// Reads a variable whole; empty when absent or too long for `out`.
const char* env_text(const char* name, char* out, size_t capacity) {
    long length = env_get(name, out, capacity);
    if (length < 0 || static_cast<size_t>(length) >= capacity)
        out[0] = '\0';
    return out;
}

Method request_method() {
    bool present;
    if (env_equals_nocase("REQUEST_METHOD", "POST", &present))
        return Method::Post;
    if (!present)
        return Method::None;
    if (env_equals_nocase("REQUEST_METHOD", "GET", &present))
        return Method::Get;
    return Method::Other;
}

uint64_t announced_length() {
    char length_text[64];
    if (env_get("CONTENT_LENGTH", length_text, sizeof length_text) < 0)
        return 0;
    return announced_body_length(length_text);
}

// A refused request still takes its whole body: some web servers (fcgiwrap)
// answer with an error when a program ends before it has read what they sent.
void drop_body() {
    discard_input(standard_input(), announced_length());
}

// Whether the answer is for a page's script: it asks for JSON before HTML.
bool wants_json() {
    char accept[1024];
    return accept_prefers_json(env_text("HTTP_ACCEPT", accept, sizeof accept));
}

// Judges the page that sent the request by "Allowed origins", once: its
// Origin header, else its Referer (neither passes). A listed Origin also
// gives the CORS lines of every answer; an origin that is not listed gets
// none, so its script cannot read the answer. Leaves `origin_refused` and,
// for the log, `origin_shown`.
void judge_origin(Request* r) {
    if (!r->settings.allowed_origins)
        return;
    char origin[1024], referer[1024];
    long origin_length = env_get("HTTP_ORIGIN", origin, sizeof origin);
    long referer_length = env_get("HTTP_REFERER", referer, sizeof referer);
    bool have_origin = origin_length >= 0;
    // A header too long to read whole names no listed origin: its cut text
    // might.
    long deciding = have_origin ? origin_length : referer_length;
    r->origin_refused = deciding >= static_cast<long>(sizeof origin) ||
                        origin_check(r->settings.allowed_origins, have_origin ? origin : nullptr,
                                     referer_length > 0 ? referer : nullptr, r->cors_origin,
                                     sizeof r->cors_origin) == OriginVerdict::NotListed;
    if (r->origin_refused) {
        r->cors_origin[0] = '\0';
        log_quote(r->origin_shown, sizeof r->origin_shown, have_origin ? origin : referer);
    } else if (r->cors_origin[0]) {
        TextBuilder(r->common_headers, sizeof r->common_headers)
            .add("Access-Control-Allow-Origin: ")
            .add(r->cors_origin)
            .add("\nVary: Origin\n");
    }
}

// The status line, then the lines every answer carries, then the type.
void write_header(Request* r, const char* status_lines, const char* content_type) {
    char lines[1024];
    TextBuilder(lines, sizeof lines).add(status_lines ? status_lines : "").add(r->common_headers);
    if (!content_type)
        write_bare_header(&r->out, lines);
    else if (std::strcmp(content_type, "text/html") == 0)
        write_html_header(&r->out, lines[0] ? lines : nullptr, r->settings.page_charset);
    else {
        text_puts(&r->out, lines);
        text_puts(&r->out, "Content-type: ");
        text_puts(&r->out, content_type);
        text_puts(&r->out, "\n\n");
    }
}

// `status_lines` replaces the plain Status line where an answer needs more
// (Allow, Retry-After).
void write_json_answer(Request* r, const JsonError* error, const char* status_lines = nullptr) {
    char status[64];
    TextBuilder(status, sizeof status).add("Status: ").add(error ? json_error_status(*error) : "200 OK").add('\n');
    write_header(r, status_lines ? status_lines : status, "application/json");
    if (!error && r->multipart.dropped_count > 0) {
        write_json_ok_dropped(&r->out, r->multipart.dropped, r->multipart.dropped_count);
    } else if (!error) {
        write_json_ok(&r->out);
    } else if (*error == JsonError::MissingFields) {
        // The names are the form's own list, cut at ", " by required_missing.
        const char* names[kMostRequiredFields];
        size_t count = 0;
        for (char* p = r->missing; *p && count < kMostRequiredFields;) {
            names[count++] = p;
            char* separator = std::strstr(p, ", ");
            if (!separator)
                break;
            *separator = '\0';
            p = separator + 2;
        }
        write_json_missing_fields(&r->out, names, count);
    } else {
        write_json_error(&r->out, *error);
    }
}

// The record ends with what was dropped, so that the recipient learns it
// as well as the administrator.
void record_cut(MessageFile* message, uint64_t kept, uint64_t whole) {
    char text[96];
    snprintf(text, sizeof text, "kept %llu of %llu bytes", static_cast<unsigned long long>(kept),
             static_cast<unsigned long long>(whole));
    message_record_pair(message, "Tovanel-Cut", text);
    char line[128];
    snprintf(line, sizeof line, "form cut: %s", text);
    log_line(message->name, line);
}

bool negative_length(const char* length_text) {
    const char* p = length_text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    return *p == '-';
}

void read_post(Request* r, const DecodeWatch& watch) {
    char length_text[64] = "";
    size_t length = 0;
    uint64_t announced = 0;
    if (env_get("CONTENT_LENGTH", length_text, sizeof length_text) >= 0) {
        length = parse_content_length(length_text, r->settings.max_form_bytes);
        announced = announced_body_length(length_text);
    }

    char type[1024];
    bool have_type = env_get("CONTENT_TYPE", type, sizeof type) >= 0;
    char boundary[kMaxBoundaryLength + 1];
    if (have_type && multipart_boundary(type, boundary, sizeof boundary)) {
        // Read as bytes, file by file: nothing of the body is kept whole.
        uploads_open(&r->uploads, r->message.name, r->settings.max_upload_bytes);
        multipart_decode(standard_input(), announced, boundary, r->form, r->settings.max_form_bytes, &r->fields,
                         &r->message, watch, &r->uploads, &r->multipart);
        return;
    }
    uint64_t taken = 0;
    read_body(standard_input(), length, r->form, &taken);
    // The media type alone decides: scripts add "; charset=UTF-8".
    if (have_type && !media_type_is(type, "application/x-www-form-urlencoded"))
        message_record_raw(&r->message, r->form);
    else
        form_decode(r->form, &r->fields, &r->message, &watch);
    // A negative length announces nothing, and the body is read to its end
    // as far as it may be kept: what lies beyond is counted as it is
    // dropped, so that the cut can be told.
    if (announced == 0 && length > 0 && negative_length(length_text) && taken == length) {
        uint64_t rest = discard_input(standard_input(), UINT64_MAX);
        if (rest > 0)
            record_cut(&r->message, taken, taken + rest);
        return;
    }
    if (announced > r->settings.max_form_bytes)
        record_cut(&r->message, taken, announced);
    discard_input(standard_input(), announced > taken ? announced - taken : 0);
}

void read_get(Request* r, const DecodeWatch& watch, uint64_t query_length) {
    form_decode(r->form, &r->fields, &r->message, &watch);
    if (query_length > r->settings.max_form_bytes)
        record_cut(&r->message, r->settings.max_form_bytes, query_length);
}

// Days since 1970-01-01 of a civil date, for a minute count that does not
// repeat from one day to the next.
long days_from_civil(int year, int month, int day) {
    year -= month <= 2;
    long era = (year >= 0 ? year : year - 399) / 400;
    long year_of_era = year - era * 400;
    long day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    long day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

uint32_t minute_number(const RequestTime& now) {
    long days = days_from_civil(now.year, now.month, now.day);
    return static_cast<uint32_t>(days * 1440 + now.hour * 60 + now.minute);
}

// Whether this client may submit once more this minute. A rate file that
// cannot be used lets the submission pass: this one guard prefers
// availability, since a planted or broken file must not stop every form.
bool within_rate(const GatewaySettings& settings, const char* temp_dir, const RequestTime& now) {
    if (!settings.rate_limited)
        return true;
    char rate_name[kTempDirCapacity + 32];
    size_t temp_length = std::strlen(temp_dir);
    TextBuilder(rate_name, sizeof rate_name)
        .add(temp_dir, temp_length < 255 ? temp_length : 255)
        .add(kPathSeparator)
        .add("tovanel.rate");
    FailReason why;
    FileHandle rate_file = file_open_private(rate_name, false, &why);
    char text[1024];
    if (rate_file == kNoFile) {
        snprintf(text, sizeof text, "rate limit not applied: %s", why.text);
        log_line(kNoMessageFile, text);
        return true;
    }
    char remote[128], forwarded[1024], client[128];
    client_key(env_text("REMOTE_ADDR", remote, sizeof remote),
               env_text("HTTP_X_FORWARDED_FOR", forwarded, sizeof forwarded), settings.trusted_proxies, client,
               sizeof client);
    char reason[512];
    RateVerdict verdict =
        rate_count(rate_file, client, minute_number(now), settings.submissions_per_minute, reason, sizeof reason);
    file_close(rate_file);
    if (verdict == RateVerdict::Unavailable) {
        snprintf(text, sizeof text, "rate limit not applied: %s: %s", rate_name, reason);
        log_line(kNoMessageFile, text);
    }
    return verdict != RateVerdict::Refused;
}

// Whether the message file system keeps the space the administrator asked
// for. A directory that cannot be measured is left to the record, which
// reports its own failure.
bool enough_space(const GatewaySettings& settings, const char* temp_dir, char* reason, size_t capacity) {
    if (!settings.space_guarded)
        return true;
    if (settings.space_refuse_all) {
        snprintf(reason, capacity, "Minimum free space cannot be read");
        return false;
    }
    uint64_t free_bytes = 0;
    if (!file_free_space(temp_dir, &free_bytes))
        return true;
    // Room for the files that the submission may bring, too.
    if (free_bytes >= settings.minimum_free_bytes + settings.max_upload_bytes)
        return true;
    snprintf(reason, capacity, "less than %llu MiB free in %.255s", settings.minimum_free_bytes / (1024 * 1024),
             temp_dir);
    return false;
}

void refuse_before_record(Request* r, const char* status_lines, JsonError error, const char* reason) {
    char text[640];
    snprintf(text, sizeof text, "refused: %s", reason);
    log_line(kNoMessageFile, text);
    drop_body();
    if (r->json) {
        write_json_answer(r, &error, status_lines);
    } else {
        write_header(r, status_lines, "text/html");
        write_refusal_page(&r->out);
    }
    text_flush(&r->out);
}

// An OPTIONS from a listed origin that asks whether it may POST.
bool is_preflight(const Request& r) {
    bool present;
    return r.cors_origin[0] && env_equals_nocase("HTTP_ACCESS_CONTROL_REQUEST_METHOD", "POST", &present);
}

void answer_preflight(Request* r) {
    drop_body();
    write_header(r,
                 "Status: 204 No Content\nAccess-Control-Allow-Methods: POST\n"
                 "Access-Control-Allow-Headers: Accept, Content-Type\nAccess-Control-Max-Age: 600\n",
                 nullptr);
    text_flush(&r->out);
}

// The checks between the record and the mailer, in their order. Returns
// Mailed when the mail may go, with the recipients resolved.
Outcome check_recorded(Request* r, char* reason, size_t capacity) {
    if (r->fields.honeypotFilled) {
        char field[128];
        log_quote(field, sizeof field, r->settings.honeypot_field);
        snprintf(reason, capacity, "honeypot field %s filled", field);
        return Outcome::Silent;
    }
    if (r->fields.required[0] && required_missing(r->fields.required, r->presence, r->missing, sizeof r->missing) > 0) {
        char shown[128];
        log_quote(shown, sizeof shown, r->missing);
        snprintf(reason, capacity, "required fields missing: %s", shown);
        return Outcome::MissingFields;
    }
    if (!r->settings.usable) {
        snprintf(reason, capacity, "%s", r->settings.unusable_reason);
        return Outcome::Refused;
    }
    if (r->origin_refused) {
        snprintf(reason, capacity, "origin of %s not in Allowed origins", r->origin_shown);
        return Outcome::Refused;
    }
    if (!recipients_resolve(r->fields.mailto, r->settings, &r->recipients, reason, capacity))
        return Outcome::Refused;
    return Outcome::Mailed;
}

void log_not_mailed(const MessageFile& message, const char* reason) {
    char text[kExpandedRecipientsMax + 1024];
    snprintf(text, sizeof text, "not mailed: %s", reason);
    log_line(message.name, text);
}

// The page after a recorded submission, as the first build sent it: the
// page file or the built-in page, then the failure line if the mail did not
// go and the visitor may know it.
void write_reply(Request* r) {
    write_header(r, nullptr, "text/html");
    FailReason page_failure;
    if (!write_reply_page(&r->out, r->fields, r->message_dir, &page_failure)) {
        char text[640];
        snprintf(text, sizeof text, "page file not sent: %s", page_failure.text);
        log_line(r->message.name, text);
    }
}

// After the page: the notice of a file left out, and the failure line if
// the mail did not go and the visitor may know it.
void write_page_end(Request* r, Outcome outcome) {
    if (r->multipart.dropped_count > 0)
        write_file_dropped_notice(&r->out);
    if (outcome == Outcome::Refused || outcome == Outcome::NotMailed)
        text_puts(&r->out, "<H1>Error calling blat ...</H1>");
}

// The answer once the mailer has run: JSON, a redirect, or the page that
// was held back for them.
void write_late_answer(Request* r, Outcome outcome, bool redirect) {
    if (r->json) {
        JsonError error = outcome == Outcome::NotMailed       ? JsonError::NotMailed
                          : outcome == Outcome::MissingFields ? JsonError::MissingFields
                                                              : JsonError::Refused;
        bool ok = outcome == Outcome::Mailed || outcome == Outcome::Silent;
        write_json_answer(r, ok ? nullptr : &error);
        return;
    }
    if (outcome == Outcome::MissingFields) {
        write_header(r, "Status: 422 Unprocessable Content\n", "text/html");
        write_missing_fields_page(&r->out, r->missing);
        return;
    }
    if (redirect && (outcome == Outcome::Mailed || outcome == Outcome::Silent)) {
        // Always with a Status line: a CGI server takes a bare local
        // Location for a redirect of its own, and a reload would resend.
        char lines[kRedirectCapacity + 64];
        TextBuilder(lines, sizeof lines).add("Status: 303 See Other\nLocation: ").add(r->fields.redirect).add('\n');
        write_header(r, lines, nullptr);
        return;
    }
    write_reply(r);
    write_page_end(r, outcome);
}

bool redirect_wanted(const Request& r) {
    if (!r.fields.redirect[0])
        return false;
    if (redirect_allowed(r.fields.redirect, r.settings.allowed_origins))
        return true;
    char shown[128], text[256];
    log_quote(shown, sizeof shown, r.fields.redirect);
    snprintf(text, sizeof text, "Tovanel-Redirect %s ignored: not a path on this site or a listed origin", shown);
    log_line(r.message.name, text);
    return false;
}

// Decodes the submission into the record; false when the record failed,
// which the answer has then said.
bool record_submission(Request* r, Method method, long query_length) {
    FailReason record_failure{};
    message_create(&r->message, &record_failure);
    message_write_sent(&r->message, r->now);
    // The presence table starts zeroed, as static storage does: one request
    // per process needs no reset, and a small form touches no more of it.
    DecodeWatch watch{r->settings.honeypot_field, &r->presence};
    if (method == Method::Post)
        read_post(r, watch);
    else
        read_get(r, watch, static_cast<uint64_t>(query_length));

    // Write out everything now, so that a full disk shows as the error page
    // and a cut record is never mailed as sent. A file that could not be
    // written fails the record too; the files written so far are removed.
    bool recorded = message_flush(&r->message, &record_failure);
    if (recorded && r->uploads.failed) {
        record_failure = r->uploads.failure;
        recorded = false;
    }
    if (recorded)
        return true;
    uploads_discard(&r->uploads);
    char text[640];
    snprintf(text, sizeof text, "not recorded: %s", record_failure.text);
    log_line(r->message.name, text);
    if (r->json) {
        JsonError error = JsonError::NotRecorded;
        write_json_answer(r, &error);
    } else {
        write_header(r, nullptr, "text/html");
        write_error_page(&r->out);
    }
    return false;
}

}  // namespace

int run_request() {
    static Request request;
    static char form[kFormBufferSize];
    Request* r = &request;
    r->form = form;
    r->now = clock_local_now();
    // Static storage starts zeroed: every field empty, as a request begins.
    set_temp_dir(&r->fields);
    std::memcpy(r->message_dir, r->fields.tempDir, sizeof r->message_dir);
    uploads_open(&r->uploads, "", 0);
    message_build_name(&r->message, r->fields.tempDir, r->now);

    standard_streams_prepare();
    child_status_prepare();
    text_out_open(&r->out, standard_output());
    gateway_settings_load(&r->settings);
    judge_origin(r);

    // Only a POST and a GET that carries a query are submissions; nothing
    // else leaves a record or starts the mailer.
    Method method = request_method();
    long query_length = 0;
    if (method == Method::Get)
        query_length = env_get("QUERY_STRING", r->form, r->settings.max_form_bytes + 1);
    if (method == Method::None || (method == Method::Get && query_length <= 0)) {
        write_header(r, nullptr, "text/html");
        text_flush(&r->out);
        return 0;
    }
    const char* allow = r->settings.methods == MethodRule::PostOnly
                            ? "Status: 405 Method Not Allowed\nAllow: POST\n"
                            : "Status: 405 Method Not Allowed\nAllow: GET, POST\n";
    bool present;
    if (method == Method::Other && env_equals_nocase("REQUEST_METHOD", "OPTIONS", &present) && is_preflight(*r)) {
        answer_preflight(r);
        return 0;
    }
    if (method == Method::Other) {
        drop_body();
        write_header(r, allow, nullptr);
        text_flush(&r->out);
        return 0;
    }
    r->json = wants_json();
    if (method == Method::Get && r->settings.methods == MethodRule::PostOnly) {
        refuse_before_record(r, allow, JsonError::MethodNotAllowed, "GET is not an allowed method");
        return 0;
    }

    char reason[kExpandedRecipientsMax + 512];
    if (r->settings.usable) {
        if (!within_rate(r->settings, r->fields.tempDir, r->now)) {
            refuse_before_record(r, "Status: 429 Too Many Requests\nRetry-After: 60\n", JsonError::RateLimited,
                                 "rate limit for this client");
            return 0;
        }
        if (!enough_space(r->settings, r->fields.tempDir, reason, sizeof reason)) {
            refuse_before_record(r, "Status: 503 Service Unavailable\n", JsonError::NoSpace, reason);
            return 0;
        }
    }

    if (!record_submission(r, method, query_length)) {
        text_flush(&r->out);
        return 0;
    }

    if (r->fields.overlongField) {
        char text[128];
        snprintf(text, sizeof text, "%s ignored: longer than %lu bytes", r->fields.overlongField,
                 static_cast<unsigned long>(r->fields.overlongLimit));
        log_line(r->message.name, text);
    }
    Outcome outcome = check_recorded(r, reason, sizeof reason);
    if (outcome != Outcome::Mailed)
        log_not_mailed(r->message, reason);
    bool redirect = redirect_wanted(*r);
    // The page goes out before the mailer runs, as it always has, unless
    // the answer depends on how the mailer ends.
    bool answer_late = r->json || redirect || outcome == Outcome::MissingFields;
    if (!answer_late)
        write_reply(r);
    message_close(&r->message);
    if (outcome == Outcome::Mailed &&
        !mail_handoff(r->message.name, r->fields, r->recipients.all, r->uploads, r->settings, reason, sizeof reason)) {
        log_not_mailed(r->message, reason);
        outcome = Outcome::NotMailed;
    }
    if (answer_late)
        write_late_answer(r, outcome, redirect);
    else
        write_page_end(r, outcome);
    text_flush(&r->out);
    return 0;
}
