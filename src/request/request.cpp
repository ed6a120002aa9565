#include "request/request.h"

#include <cstring>

#include "common/clock.h"
#include "common/env.h"
#include "common/files.h"
#include "common/form_fields.h"
#include "common/strings.h"
#include "common/text_stream.h"
#include "mailer/handoff.h"
#include "pages/pages.h"
#include "record/message_file.h"
#include "request/cgi_input.h"
#include "request/form_decode.h"

namespace {

// One request per process: its state lives here for the whole run.
FormFields g_fields;
MessageFile g_message;
TextOut g_stdout;
char g_form[kFormBufferSize];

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

void read_post() {
    char length_text[64];
    size_t length = 0;
    uint64_t announced = 0;
    if (env_get("CONTENT_LENGTH", length_text, sizeof length_text) >= 0) {
        length = parse_content_length(length_text);
        announced = announced_body_length(length_text);
    }
    uint64_t taken = 0;
    read_body(standard_input(), length, g_form, &taken);

    bool have_type;
    bool form_encoded = env_equals_nocase("CONTENT_TYPE", "application/x-www-form-urlencoded", &have_type);
    if (have_type && !form_encoded)
        message_record_raw(&g_message, g_form);
    else
        form_decode(g_form, &g_fields, &g_message);
    discard_input(standard_input(), announced > taken ? announced - taken : 0);
}

void read_get() {
    if (env_get("QUERY_STRING", g_form, sizeof g_form) >= 0)
        form_decode(g_form, &g_fields, &g_message);
}

}  // namespace

int run_request() {
    RequestTime now = clock_local_now();
    std::memset(&g_fields, 0, sizeof g_fields);
    set_temp_dir(&g_fields);
    message_build_name(&g_message, g_fields.tempDir, now);

    standard_streams_prepare();
    text_out_open(&g_stdout, standard_output());
    text_puts(&g_stdout, "Content-type: text/html\n\n");

    message_create(&g_message);
    message_write_sent(&g_message, now);

    bool have_method;
    if (env_equals_nocase("REQUEST_METHOD", "POST", &have_method)) {
        read_post();
    } else if (!have_method) {
        message_discard(&g_message);
        text_flush(&g_stdout);
        return 0;
    } else if (env_equals_nocase("REQUEST_METHOD", "GET", &have_method)) {
        read_get();
    }

    // Write out everything now, so that a full disk shows as the error page
    // and a cut record is never mailed as sent.
    if (!message_flush(&g_message)) {
        write_error_page(&g_stdout);
    } else {
        write_reply_page(&g_stdout, g_fields, &g_message);
        message_close(&g_message);
        mail_handoff(g_message.name, g_fields, &g_stdout);
    }
    text_flush(&g_stdout);
    return 0;
}
