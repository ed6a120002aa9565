#include "request/request.h"

#include <cstring>

#include "common/clock.h"
#include "common/env.h"
#include "common/files.h"
#include "common/log.h"
#include "common/process.h"
#include "common/strings.h"
#include "common/text_stream.h"
#include "guards/bot_checks.h"
#include "guards/content_rules.h"
#include "guards/duplicates.h"
#include "guards/free_space.h"
#include "guards/honeypot.h"
#include "guards/method.h"
#include "guards/origin.h"
#include "guards/rate_limit.h"
#include "guards/required_fields.h"
#include "mailer/handoff.h"
#include "mailer/recipients.h"
#include "pages/answer.h"
#include "record/state_file.h"
#include "request/cgi_input.h"
#include "request/gateway_settings.h"
#include "request/negotiate.h"
#include "request/setting_names.h"
#include "request/submission.h"
#include "shield/proof_of_work.h"

namespace {

const char kNoMessageFile[] = "-";
/// The whole query string of a GET that asks for a proof-of-work challenge.
const char kChallengeQuery[] = "Tovanel-Challenge";

enum class Method { None, Get, Post, Other };

/// The one request of this process. The driver owns it and hands each step
/// the parts it reads and writes.
struct Request {
    RequestTime now;
    GatewaySettings settings;
    OriginJudgement origin;
    Submission submission;
    TextOut out;
    AnswerContext answer;
    Recipients recipients;
    char missing[kRequiredCapacity];
    /// Where the message file goes, before the form can name another
    /// directory for the output file.
    char message_dir[kTempDirCapacity];
    /// Why files kept across requests cannot be trusted in the message
    /// directory; empty when it is private.
    FailReason shared_spool;
    /// The reason of the verdict or failure at hand, for its log line.
    FailReason why;
    /// Why the recorded submission ended as it did, for the state file.
    StateReason state_reason;
    /// What the bot checks found, each check adding its own.
    BotFindings bots;
    char bot_codes[512];
    /// The state line is written already: a hold writes it before the answer.
    bool state_kept;
    /// The content rules and the content hash, taken as the pairs are
    /// recorded; the duplicate entry this submission claimed, or the
    /// first copy it repeats.
    ContentScan content;
    bool scanned;
    DuplicateClaim duplicate;
    char first_copy[kDuplicateNameCapacity + 1];
};

void set_temp_dir(FormFields* fields) {
    // A TEMP that does not fit counts as absent: a cut path names another file.
    long length = env_get("TEMP", fields->temp_dir, sizeof fields->temp_dir);
    if (length < 0 || static_cast<size_t>(length) >= sizeof fields->temp_dir)
        copy_whole(fields->temp_dir, sizeof fields->temp_dir, kDefaultTempDir);
}

// A value longer than the buffer is cut, which can only make it differ.
bool env_equals_nocase(const char* name, const char* expected, bool* present) {
    char value[64];
    long length = env_get(name, value, sizeof value);
    *present = length >= 0;
    return *present && static_cast<size_t>(length) < sizeof value && equals_ascii_nocase(value, expected);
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

// A refused request still takes its whole body: some web servers (fcgiwrap)
// answer with an error when a program ends before it has read what they sent.
void drop_body() {
    char length_text[64];
    if (env_get("CONTENT_LENGTH", length_text, sizeof length_text) >= 0)
        discard_input(standard_input(), announced_body_length(length_text));
}

// Whether the answer is for a page's script: it asks for JSON before HTML.
bool wants_json() {
    char accept[1024];
    return accept_prefers_json(env_text("HTTP_ACCEPT", accept, sizeof accept));
}

// An OPTIONS from a listed origin that asks whether it may POST.
bool is_preflight(const Request& r) {
    bool present;
    return env_equals_nocase("REQUEST_METHOD", "OPTIONS", &present) && r.origin.cors_origin[0] &&
           env_equals_nocase("HTTP_ACCESS_CONTROL_REQUEST_METHOD", "POST", &present);
}

void send_answer(Request* r, Outcome outcome) {
    if (!answer_write(r->answer, outcome, &r->why))
        log_line(r->submission.message.name, "page file not sent: ", r->why.text);
    text_flush(&r->out);
}

// The guards before anything is recorded, in their order; each refusal
// leaves its reason in `r->why`.
Verdict check_before_record(Request* r, Method method, const SubmissionLimits& limits, long query_length) {
    Verdict verdict = method_guard(method == Method::Get, r->settings.post_only, &r->why);
    // Settings that cannot be read refuse after the record, which keeps
    // the submission: the guards that read them stand aside.
    if (verdict.kind != VerdictKind::Pass || !r->settings.usable)
        return verdict;
    const FailReason* shared = r->shared_spool.text[0] ? &r->shared_spool : nullptr;
    verdict = rate_guard(r->settings.rate, r->message_dir, shared, r->now, &r->why);
    if (verdict.kind == VerdictKind::PassLogged)
        log_line(kNoMessageFile, r->why.text);
    if (verdict.kind == VerdictKind::Refuse)
        return verdict;
    // What the submission can make is read from its headers only when asked.
    if (!space_rule_active(r->settings.space))
        return verdict;
    SpaceNeed need = submission_need(limits, method == Method::Post, static_cast<uint64_t>(query_length));
    verdict = space_guard(r->settings.space, need, r->message_dir, &r->why);
    if (verdict.kind == VerdictKind::PassLogged)
        log_line(kNoMessageFile, r->why.text);
    return verdict;
}

// The same content from the same client within the window. A check that
// cannot be made says so and lets the submission go on.
Verdict duplicate_check(Request* r) {
    DuplicateRule rule{r->settings.duplicate_window, r->settings.rate.trusted_proxies};
    if (rule.window == 0)
        return verdict_pass();
    const UploadSet& uploads = r->submission.uploads;
    unsigned char digest[kSha256Bytes];
    if (!content_digest(&r->content, uploads.digests, uploads.kept, digest)) {
        log_line(r->submission.message.name, "duplicates not looked for: the crypto library failed");
        return verdict_pass();
    }
    const FailReason* shared = r->shared_spool.text[0] ? &r->shared_spool : nullptr;
    Verdict verdict = duplicate_guard(rule, r->message_dir, shared, digest, r->now, r->submission.message.name,
                                      &r->duplicate, r->first_copy, &r->why);
    if (verdict.kind == VerdictKind::PassLogged) {
        log_line(r->submission.message.name, r->why.text);
        return verdict_pass();
    }
    return verdict;
}

StateEntry state_entry(const Request& r, SubmissionState state, StateReason reason) {
    // Recipients that were refused are counted as none: no mail went to them.
    bool resolved =
        reason != StateReason::Settings && reason != StateReason::Origin && reason != StateReason::Recipients;
    return {r.now,
            r.submission.message.name,
            state,
            reason,
            resolved ? static_cast<unsigned long>(recipient_count(r.recipients.all)) : 0ul,
            static_cast<unsigned long>(r.submission.uploads.kept),
            r.bot_codes};
}

// The content rules are bot checks: each one that caught the submission
// is a finding of its own.
void add_content_findings(Request* r) {
    if (!r->scanned)
        return;
    static const struct {
        ContentRule rule;
        BotFinding finding;
    } kFindings[] = {{ContentRule::MaxLinks, BotFinding::TooManyLinks},
                     {ContentRule::BlockedWords, BotFinding::BlockedWord},
                     {ContentRule::BlockedSenders, BotFinding::BlockedSender},
                     {ContentRule::AllowedFields, BotFinding::FieldNotAllowed}};
    for (const auto& each : kFindings)
        if (content_rule_caught(r->content, each.rule))
            bot_finding_add(&r->bots, each.finding);
}

// The verdict of every bot check at once. A hold is kept in the state file
// before it is answered, or else refused: a held submission that no list
// shows would be lost.
Verdict check_bots(Request* r) {
    const ShieldRule& shield = r->settings.shield;
    const FailReason* shared = r->shared_spool.text[0] ? &r->shared_spool : nullptr;
    FailReason trouble;
    if (shield.proof_of_work &&
        !pow_check(shield, r->submission.proof, r->message_dir, shared, clock_unix_seconds(r->now), &r->bots, &trouble))
        log_line(r->submission.message.name, "proof of work: ", trouble.text);
    BotVerdict wanted = r->settings.bot_refuse ? BotVerdict::Refuse : BotVerdict::Hold;
    Verdict verdict = bot_guard(r->bots, wanted, &r->why);
    if (verdict.kind == VerdictKind::Pass)
        return verdict;
    bot_findings_codes(r->bots, r->bot_codes, sizeof r->bot_codes);
    r->answer.retry = bot_findings_retry(r->bots);
    if (verdict.kind != VerdictKind::Hold)
        return verdict;
    FailReason not_kept;
    r->state_kept =
        state_append(r->message_dir, shared, state_entry(*r, SubmissionState::Held, StateReason::Bot), &not_kept);
    return r->state_kept ? verdict : bot_hold_refused(r->bots, not_kept, &r->why);
}

// The checks between the record and the mailer, in their order (the
// README's "order of checks"): what the administrator forbids first, then
// what the form asks, the bot checks, the duplicate, the honeypot last so
// that filling it changes no answer. The recipients are resolved on the way.
Verdict check_recorded(Request* r) {
    Submission* s = &r->submission;
    if (!r->settings.usable) {
        r->why = r->settings.unusable_reason;
        r->state_reason = StateReason::Settings;
        return verdict_refuse(Outcome::Refused);
    }
    r->state_reason = StateReason::Origin;
    Verdict verdict = origin_guard(r->origin, &r->why);
    if (verdict.kind != VerdictKind::Pass)
        return verdict;
    r->state_reason = StateReason::Recipients;
    if (!recipients_resolve(s->fields.mailto, r->settings.mail, &r->recipients, &r->why))
        return verdict_refuse(Outcome::Refused);
    r->state_reason = StateReason::MissingFields;
    verdict = required_guard(s->fields.required, s->presence, r->missing, sizeof r->missing, &r->why);
    if (verdict.kind != VerdictKind::Pass)
        return verdict;
    r->state_reason = StateReason::Bot;
    add_content_findings(r);
    verdict = check_bots(r);
    if (verdict.kind != VerdictKind::Pass)
        return verdict;
    r->state_reason = StateReason::Duplicate;
    verdict = duplicate_check(r);
    if (verdict.kind != VerdictKind::Pass)
        return verdict;
    r->state_reason = StateReason::Honeypot;
    verdict = honeypot_guard(r->settings.honeypot_field, s->fields.honeypot_filled, &r->why);
    if (verdict.kind == VerdictKind::Pass)
        r->state_reason = StateReason::Sent;
    return verdict;
}

// Files kept across requests are trusted only in a private spool; the
// administrator learns of a shared one with every submission. One that
// cannot be examined is left to the record, which says why.
void judge_spool(Request* r) {
    if (dir_access(r->message_dir, &r->shared_spool) == DirAccess::Shared)
        log_line(kNoMessageFile, r->shared_spool.text,
                 "; keep message files in a private spool (docs/deployment.md, \"A private spool\")");
}

void log_overlong_field(const Submission& s) {
    if (!s.fields.overlong_field)
        return;
    char limit[24];
    TextBuilder(limit, sizeof limit).add_number(static_cast<long long>(s.fields.overlong_limit));
    char text[128];
    TextBuilder(text, sizeof text).add(s.fields.overlong_field).add(" ignored: longer than ").add(limit).add(" bytes");
    log_line(s.message.name, text);
}

// What the decoding left for the answer and the log.
void take_decoding_report(Request* r) {
    const MultipartReport& report = r->submission.multipart;
    r->answer.dropped_count = report.dropped_count;
    r->answer.dropped_over_limit = report.dropped_over_limit;
    r->answer.dropped_short_of_space = report.dropped_short_of_space || report.dropped_unscanned;
    r->answer.dropped_type = report.dropped_type;
    if (report.virus_found)
        bot_finding_add(&r->bots, BotFinding::Virus);
    log_overlong_field(r->submission);
}

// The redirect that the form asks for, when it may be followed.
const char* redirect_wanted(const Request& r) {
    const char* redirect = r.submission.fields.redirect;
    if (!redirect[0])
        return nullptr;
    if (redirect_allowed(redirect, r.settings.allowed_origins))
        return redirect;
    char shown[128], text[256];
    log_quote(shown, sizeof shown, redirect);
    TextBuilder(text, sizeof text)
        .add("Tovanel-Redirect ")
        .add(shown)
        .add(" ignored: not a path on this site or a listed origin");
    log_line(r.submission.message.name, text);
    return nullptr;
}

// How the recorded submission ended, for the state file; a line that
// cannot be written changes nothing else.
void keep_state(Request* r, Outcome outcome) {
    if (r->state_kept)
        return;
    StateEntry entry = state_entry(*r, SubmissionState::Refused, r->state_reason);
    if (outcome == Outcome::Mailed)
        entry.state = SubmissionState::Mailed;
    else if (outcome == Outcome::NotMailed)
        entry.state = SubmissionState::NotMailed;
    else if (outcome == Outcome::Held && r->state_reason == StateReason::Duplicate)
        entry.state = SubmissionState::Duplicate;
    else if (outcome == Outcome::Held)
        entry.state = SubmissionState::Honeypot;
    if (entry.state == SubmissionState::Duplicate)
        entry.first_copy = r->first_copy;
    if (outcome == Outcome::NotMailed)
        entry.reason = StateReason::Mailer;
    const FailReason* shared = r->shared_spool.text[0] ? &r->shared_spool : nullptr;
    if (!state_append(r->message_dir, shared, entry, &r->why))
        log_line(r->submission.message.name, r->why.text);
}

// A GET whose whole query is kChallengeQuery while "Proof of work" is on:
// a challenge for the widget, counted apart from submissions; nothing is
// recorded and no mailer runs.
bool is_challenge_request(const Request& r, Method method) {
    char query[sizeof kChallengeQuery + 1];
    return method == Method::Get && r.settings.shield.proof_of_work &&
           env_get("QUERY_STRING", query, sizeof query) == static_cast<long>(sizeof kChallengeQuery - 1) &&
           std::strcmp(query, kChallengeQuery) == 0;
}

void answer_challenge(Request* r) {
    r->answer.json = true;
    judge_spool(r);
    const FailReason* shared = r->shared_spool.text[0] ? &r->shared_spool : nullptr;
    Verdict verdict = challenge_rate_guard(r->settings.rate, r->message_dir, shared, r->now, &r->why);
    if (verdict.kind == VerdictKind::PassLogged)
        log_line(kNoMessageFile, r->why.text);
    if (verdict.kind == VerdictKind::Refuse) {
        log_line(kNoMessageFile, "challenge refused: ", r->why.text);
        send_answer(r, verdict.outcome);
        return;
    }
    static char challenge[kPowChallengeCapacity];
    if (!pow_issue(r->settings.shield, r->message_dir, shared, clock_unix_seconds(r->now), challenge, sizeof challenge,
                   &r->why)) {
        log_line(kNoMessageFile, "no challenge issued: ", r->why.text);
        send_answer(r, Outcome::NoChallenge);
        return;
    }
    r->answer.challenge = challenge;
    send_answer(r, Outcome::Challenge);
}

void start(Request* r) {
    static char form[kFormBufferSize];
    Submission* s = &r->submission;
    s->form = form;
    r->now = clock_local_now();
    // Static storage starts zeroed: every field empty, as a request begins.
    set_temp_dir(&s->fields);
    std::memcpy(r->message_dir, s->fields.temp_dir, sizeof r->message_dir);
    uploads_open(&s->uploads, "", 0);
    message_build_name(&s->message, s->fields.temp_dir, r->now);

    standard_streams_prepare();
    child_status_prepare();
    text_out_open(&r->out, standard_output());
    gateway_settings_load(&r->settings);
    log_unknown_names();

    AnswerContext* a = &r->answer;
    a->out = &r->out;
    a->cors_origin = r->origin.cors_origin;
    a->page_charset = r->settings.page_charset;
    a->post_only = r->settings.post_only;
    a->after_mailing = r->settings.answer_after_mailing;
    a->missing = r->missing;
    a->dropped = s->multipart.dropped;
    a->fields = &s->fields;
    a->message_dir = r->message_dir;
}

}  // namespace

int run_request() {
    static Request request;
    Request* r = &request;
    Submission* s = &r->submission;
    start(r);

    // Only a POST and a GET that carries a query are submissions; nothing
    // else leaves a record or starts the mailer.
    Method method = request_method();
    // Judged once, for the mail and for the CORS lines of every answer.
    origin_judge(r->settings.allowed_origins, method == Method::Get, &r->origin);
    if (is_challenge_request(*r, method)) {
        answer_challenge(r);
        return 0;
    }
    long query_length = 0;
    if (method == Method::Get)
        query_length = env_get("QUERY_STRING", s->form, r->settings.max_form_bytes + 1);
    if (method == Method::None || (method == Method::Get && query_length <= 0)) {
        send_answer(r, Outcome::NoSubmission);
        return 0;
    }
    if (method == Method::Other) {
        drop_body();
        send_answer(r, is_preflight(*r) ? Outcome::Preflight : Outcome::OtherMethod);
        return 0;
    }
    r->answer.json = wants_json();
    judge_spool(r);

    SubmissionLimits limits{r->settings.max_form_bytes,
                            r->settings.max_upload_bytes,
                            r->settings.honeypot_field,
                            r->settings.keep_line_breaks,
                            space_floor(r->settings.space, r->message_dir),
                            r->settings.shield.proof_of_work ? proof_field_name(r->settings.shield) : nullptr};
    limits.allowed_types = r->settings.allowed_upload_types;
    limits.scan = &r->settings.scan;
    r->scanned = content_rules_on(r->settings.content) || r->settings.duplicate_window > 0;
    if (r->scanned) {
        content_scan_start(&r->content, &r->settings.content, r->settings.honeypot_field, limits.proof_field,
                           r->settings.duplicate_window > 0);
        limits.content = &r->content;
    }
    Verdict verdict = check_before_record(r, method, limits, query_length);
    if (verdict.kind == VerdictKind::Refuse) {
        log_line(kNoMessageFile, "refused: ", r->why.text);
        drop_body();
        send_answer(r, verdict.outcome);
        return 0;
    }

    if (!submission_record(s, limits, method == Method::Post, static_cast<uint64_t>(query_length), r->now, &r->why)) {
        log_line(s->message.name, "not recorded: ", r->why.text);
        send_answer(r, Outcome::NotRecorded);
        return 0;
    }
    take_decoding_report(r);

    verdict = check_recorded(r);
    Outcome outcome = verdict.kind == VerdictKind::Pass ? Outcome::Mailed : verdict.outcome;
    if (outcome != Outcome::Mailed)
        log_line(s->message.name, "not mailed: ", r->why.text);
    r->answer.redirect = redirect_wanted(*r);
    bool answer_late = answer_waits_for_mailer(r->answer, outcome);
    if (!answer_late && !answer_write_reply(r->answer, &r->why))
        log_line(s->message.name, "page file not sent: ", r->why.text);
    message_close(&s->message);
    if (outcome == Outcome::Mailed &&
        !mail_handoff(s->message.name, s->fields, r->recipients.all, s->uploads, r->settings.mail, &r->why)) {
        log_line(s->message.name, "not mailed: ", r->why.text);
        outcome = Outcome::NotMailed;
    }
    if (!duplicate_settle(r->duplicate, outcome == Outcome::Mailed, &r->why))
        log_line(s->message.name, r->why.text);
    keep_state(r, outcome);
    if (answer_late)
        send_answer(r, outcome);
    else
        answer_write_page_end(r->answer, outcome);
    text_flush(&r->out);
    return 0;
}
