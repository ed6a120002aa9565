#include "mailer/handoff.h"

#include <cstdio>

#include "common/files.h"
#include "common/log.h"
#include "common/process.h"
#include "common/settings.h"
#include "mailer/addresses.h"
#include "mailer/exit_status.h"
#include "mailer/recipients.h"

static const char kMailerKey[] = "SOFTWARE\\Public Domain\\Blat";
static const size_t kServerCapacity = 128;

bool recipients_permitted(const char* mailto, const GatewaySettings& settings, char* reason, size_t capacity) {
    size_t count = recipient_count(mailto);
    if (count > settings.max_recipients) {
        snprintf(reason, capacity, "%lu recipients, more than Max recipients (%lu)", static_cast<unsigned long>(count),
                 settings.max_recipients);
        return false;
    }
    return recipients_allowed(mailto, settings.allowed_recipients, reason, capacity);
}

bool mail_handoff(const char* message_name, const FormFields& fields, const GatewaySettings& settings, char* reason,
                  size_t capacity) {
    char smtp_server[kServerCapacity];
    settings_read(kMailerKey, "SMTP server", smtp_server, sizeof smtp_server);

    char output_name[kTempDirCapacity + 32];
    snprintf(output_name, sizeof output_name, "%s%ctovanel.output", fields.tempDir, kPathSeparator);
    FailReason why;
    FileHandle output = file_open_private(output_name, true, &why);
    if (output == kNoFile) {
        snprintf(reason, capacity, "output file %s", why.text);
        return false;
    }

    const char* visitor = sender_is_plain_address(fields.sender) ? fields.sender : "";
    const char* argv[16] = {"blat", message_name, "-s", fields.subject, "-t", fields.mailto};
    size_t argc = 6;
    argv[argc++] = "-f";
    argv[argc++] = settings.visitor_as_reply_to ? "" : visitor;
    argv[argc++] = "-server";
    argv[argc++] = smtp_server;
    if (settings.visitor_as_reply_to && *visitor) {
        argv[argc++] = "-replyto";
        argv[argc++] = visitor;
    }
    argv[argc] = nullptr;
    ProcessEnd end{false, -1};
    bool ran = process_run("blat", argv, output, &end, &why);
    file_close(output);

    // The recipients are the administrator's own addresses; naming them
    // makes a resend by hand possible.
    char to[kMailtoCapacity + 8];
    snprintf(to, sizeof to, "to %s", fields.mailto[0] ? fields.mailto : "nobody");
    if (!ran) {
        snprintf(reason, capacity, "%s %s", why.text, to);
        return false;
    }
    if (!end.exited) {
        snprintf(reason, capacity, "blat was ended by signal %d %s", end.code, to);
        return false;
    }
    if (end.code != 0) {
        const char* meaning = mailer_status_meaning(end.code);
        if (meaning)
            snprintf(reason, capacity, "blat ended with %d (%s) %s", end.code, meaning, to);
        else
            snprintf(reason, capacity, "blat ended with %d %s", end.code, to);
        return false;
    }
    return true;
}
