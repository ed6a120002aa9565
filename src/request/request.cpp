#include "request/request.h"

#include <cstdio>
#include <cstring>

#include "common/clock.h"
#include "common/env.h"
#include "common/file_lock.h"
#include "common/files.h"
#include "common/form_fields.h"
#include "common/log.h"
#include "common/process.h"
#include "common/strings.h"
#include "common/text_stream.h"
#include "mailer/handoff.h"
#include "pages/pages.h"
#include "record/message_file.h"
#include "request/cgi_input.h"
#include "request/client_address.h"
#include "request/form_decode.h"
#include "request/gateway_settings.h"
#include "request/origin.h"
#include "request/rate_limit.h"

namespace {

// One request per process: its state lives here for the whole run.
FormFields g_fields;
MessageFile g_message;
TextOut g_stdout;
char g_form[kFormBufferSize];
GatewaySettings g_settings;

const char kNoMessageFile[] = "-";

enum class Method { None, Get, Post, Other };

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

// Reads a header-like variable whole; empty when absent or too long.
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

// The record ends with what was dropped, so that the recipient learns it
// as well as the administrator.
void record_cut(uint64_t kept, uint64_t whole) {
    char text[96];
    snprintf(text, sizeof text, "kept %llu of %llu bytes", static_cast<unsigned long long>(kept),
             static_cast<unsigned long long>(whole));
    message_record_pair(&g_message, "Tovanel-Cut", text);
    char line[128];
    snprintf(line, sizeof line, "form cut: %s", text);
    log_line(g_message.name, line);
}

void read_post() {
    char length_text[64];
    size_t length = 0;
    uint64_t announced = 0;
    if (env_get("CONTENT_LENGTH", length_text, sizeof length_text) >= 0) {
        length = parse_content_length(length_text, g_settings.max_form_bytes);
        announced = announced_body_length(length_text);
    }
    uint64_t taken = 0;
    read_body(standard_input(), length, g_form, &taken);

    bool have_type;
    bool form_encoded = env_equals_nocase("CONTENT_TYPE", "application/x-www-form-urlencoded", &have_type);
    if (have_type && !form_encoded)
        message_record_raw(&g_message, g_form);
    else
        form_decode(g_form, &g_fields, &g_message, g_settings.honeypot_field);
    if (announced > g_settings.max_form_bytes)
        record_cut(taken, announced);
    discard_input(standard_input(), announced > taken ? announced - taken : 0);
}

void read_get(uint64_t query_length) {
    form_decode(g_form, &g_fields, &g_message, g_settings.honeypot_field);
    if (query_length > g_settings.max_form_bytes)
        record_cut(g_settings.max_form_bytes, query_length);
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
bool within_rate(const RequestTime& now) {
    if (!g_settings.rate_limited)
        return true;
    char rate_name[kTempDirCapacity + 32];
    snprintf(rate_name, sizeof rate_name, "%s%ctovanel.rate", g_fields.tempDir, kPathSeparator);
    FailReason why;
    FileHandle rate_file = file_open_private(rate_name, false, &why);
    if (rate_file == kNoFile) {
        char text[640];
        snprintf(text, sizeof text, "rate limit not applied: %s", why.text);
        log_line(kNoMessageFile, text);
        return true;
    }
    char remote[128], forwarded[1024], client[128];
    client_key(env_text("REMOTE_ADDR", remote, sizeof remote),
               env_text("HTTP_X_FORWARDED_FOR", forwarded, sizeof forwarded), g_settings.trusted_proxies, client,
               sizeof client);
    char reason[512];
    RateVerdict verdict =
        rate_count(rate_file, client, minute_number(now), g_settings.submissions_per_minute, reason, sizeof reason);
    file_close(rate_file);
    if (verdict == RateVerdict::Unavailable) {
        char text[640];
        snprintf(text, sizeof text, "rate limit not applied: %s", reason);
        log_line(kNoMessageFile, text);
    }
    return verdict != RateVerdict::Refused;
}

// Whether the message file system keeps the space the administrator asked
// for. A directory that cannot be measured is left to the record, which
// reports its own failure.
bool enough_space(char* reason, size_t capacity) {
    if (!g_settings.space_guarded)
        return true;
    if (g_settings.space_refuse_all) {
        snprintf(reason, capacity, "Minimum free space cannot be read");
        return false;
    }
    uint64_t free_bytes = 0;
    if (!file_free_space(g_fields.tempDir, &free_bytes))
        return true;
    if (free_bytes >= g_settings.minimum_free_bytes)
        return true;
    snprintf(reason, capacity, "less than %llu MiB free in %s", g_settings.minimum_free_bytes / (1024 * 1024),
             g_fields.tempDir);
    return false;
}

void refuse_before_record(const char* status_lines, const char* reason) {
    char text[640];
    snprintf(text, sizeof text, "refused: %s", reason);
    log_line(kNoMessageFile, text);
    drop_body();
    write_html_header(&g_stdout, status_lines, g_settings.page_charset);
    write_refusal_page(&g_stdout);
    text_flush(&g_stdout);
}

// The checks between the record and the mailer, in their order. Returns
// whether to mail; `silent` when the answer must look like a mailed one.
bool mail_allowed(bool* silent, char* reason, size_t capacity) {
    *silent = false;
    if (g_fields.honeypotFilled) {
        char field[128];
        log_quote(field, sizeof field, g_settings.honeypot_field);
        snprintf(reason, capacity, "honeypot field %s filled", field);
        *silent = true;
        return false;
    }
    if (!g_settings.usable) {
        snprintf(reason, capacity, "%s", g_settings.unusable_reason);
        return false;
    }
    char origin[1024], referer[1024];
    env_text("HTTP_ORIGIN", origin, sizeof origin);
    env_text("HTTP_REFERER", referer, sizeof referer);
    if (origin_check(g_settings.allowed_origins, origin, referer) == OriginVerdict::NotListed) {
        char shown[128];
        log_quote(shown, sizeof shown, origin[0] ? origin : referer);
        snprintf(reason, capacity, "origin of %s not in Allowed origins", shown);
        return false;
    }
    return recipients_permitted(g_fields.mailto, g_settings, reason, capacity);
}

void log_not_mailed(const char* reason) {
    char text[1024];
    snprintf(text, sizeof text, "not mailed: %s", reason);
    log_line(g_message.name, text);
}

}  // namespace

int run_request() {
    RequestTime now = clock_local_now();
    std::memset(&g_fields, 0, sizeof g_fields);
    set_temp_dir(&g_fields);
    message_build_name(&g_message, g_fields.tempDir, now);

    standard_streams_prepare();
    child_status_prepare();
    text_out_open(&g_stdout, standard_output());

    gateway_settings_load(&g_settings);

    // Only a POST and a GET that carries a query are submissions; nothing
    // else leaves a record or starts the mailer.
    Method method = request_method();
    long query_length = 0;
    if (method == Method::Get)
        query_length = env_get("QUERY_STRING", g_form, g_settings.max_form_bytes + 1);
    if (method == Method::None || (method == Method::Get && query_length <= 0)) {
        write_html_header(&g_stdout, nullptr, g_settings.page_charset);
        text_flush(&g_stdout);
        return 0;
    }
    const char* allow = g_settings.methods == MethodRule::PostOnly
                            ? "Status: 405 Method Not Allowed\nAllow: POST\n"
                            : "Status: 405 Method Not Allowed\nAllow: GET, POST\n";
    if (method == Method::Other) {
        drop_body();
        write_bare_header(&g_stdout, allow);
        text_flush(&g_stdout);
        return 0;
    }
    if (method == Method::Get && g_settings.methods == MethodRule::PostOnly) {
        refuse_before_record(allow, "GET is not an allowed method");
        return 0;
    }

    char reason[1024];
    if (g_settings.usable) {
        if (!within_rate(now)) {
            refuse_before_record("Status: 429 Too Many Requests\nRetry-After: 60\n", "rate limit for this client");
            return 0;
        }
        if (!enough_space(reason, sizeof reason)) {
            refuse_before_record("Status: 503 Service Unavailable\n", reason);
            return 0;
        }
    }

    FailReason record_failure{};
    message_create(&g_message, &record_failure);
    message_write_sent(&g_message, now);
    if (method == Method::Post)
        read_post();
    else
        read_get(static_cast<uint64_t>(query_length));

    // Write out everything now, so that a full disk shows as the error page
    // and a cut record is never mailed as sent.
    if (!message_flush(&g_message, &record_failure)) {
        char text[640];
        snprintf(text, sizeof text, "not recorded: %s", record_failure.text);
        log_line(g_message.name, text);
        write_html_header(&g_stdout, nullptr, g_settings.page_charset);
        write_error_page(&g_stdout);
        text_flush(&g_stdout);
        return 0;
    }

    bool silent = false;
    bool mail = mail_allowed(&silent, reason, sizeof reason);
    if (!mail)
        log_not_mailed(reason);

    write_html_header(&g_stdout, nullptr, g_settings.page_charset);
    FailReason page_failure;
    if (!write_reply_page(&g_stdout, g_fields, &page_failure)) {
        char text[640];
        snprintf(text, sizeof text, "page file not sent: %s", page_failure.text);
        log_line(g_message.name, text);
    }
    message_close(&g_message);
    if (mail && !mail_handoff(g_message.name, g_fields, g_settings, reason, sizeof reason)) {
        log_not_mailed(reason);
        mail = false;
    }
    if (!mail && !silent)
        text_puts(&g_stdout, "<H1>Error calling blat ...</H1>");
    text_flush(&g_stdout);
    return 0;
}
