#include "mailer/handoff.h"

#include <cstdio>

#include "common/files.h"
#include "common/process.h"
#include "common/settings.h"
#include "mailer/addresses.h"

static const char kMailerKey[] = "SOFTWARE\\Public Domain\\Blat";
static const char kGatewayKey[] = "SOFTWARE\\Tovanel";
static const size_t kServerCapacity = 128;
static const size_t kAllowedCapacity = 4096;

static bool recipient_permitted(const char* mailto) {
    static char allowed[kAllowedCapacity];
    bool have_list = settings_read(kGatewayKey, "Allowed recipients", allowed, sizeof allowed);
    char reason[256];
    if (recipients_allowed(mailto, have_list ? allowed : nullptr, reason, sizeof reason))
        return true;
    // For the web server's error log, never for the page.
    fprintf(stderr, "tovanel: not mailed: %s\n", reason);
    return false;
}

static bool run_mailer(const char* message_name, const FormFields& fields) {
    char smtp_server[kServerCapacity];
    settings_read(kMailerKey, "SMTP server", smtp_server, sizeof smtp_server);

    char output_name[kTempDirCapacity + 32];
    snprintf(output_name, sizeof output_name, "%s%ctovanel.output", fields.tempDir, kPathSeparator);
    FileHandle output = file_create_or_empty(output_name);
    if (output == kNoFile)
        return false;

    const char* sender = sender_is_plain_address(fields.sender) ? fields.sender : "";
    const char* const argv[] = {"blat", message_name, "-s",      fields.subject, "-t",   fields.mailto,
                                "-f",   sender,       "-server", smtp_server,    nullptr};
    int status = -1;
    bool ran = process_run("blat", argv, output, &status);
    file_close(output);
    return ran && status == 0;
}

void mail_handoff(const char* message_name, const FormFields& fields, TextOut* out) {
    if (!recipient_permitted(fields.mailto) || !run_mailer(message_name, fields))
        text_puts(out, "<H1>Error calling blat ...</H1>");
}
