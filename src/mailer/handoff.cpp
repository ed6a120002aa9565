#include "mailer/handoff.h"

#include <cstdio>

#include "common/files.h"
#include "common/process.h"
#include "common/settings.h"
#include "common/strings.h"
#include "mailer/addresses.h"
#include "mailer/exit_status.h"
#include "mailer/recipients.h"

static const char kMailerKey[] = "SOFTWARE\\Public Domain\\Blat";
static const size_t kServerCapacity = 128;

static const char kAliasesKey[] = "SOFTWARE\\Tovanel\\Aliases";

static AliasAnswer lookup_alias(void*, const char* name, char* value, size_t capacity) {
    switch (settings_get_string(kAliasesKey, name, value, capacity, nullptr, 0)) {
    case SettingStatus::Found:
        return AliasAnswer::Found;
    case SettingStatus::Missing:
        return AliasAnswer::NotAlias;
    case SettingStatus::Unusable:
        return AliasAnswer::Unusable;
    }
    return AliasAnswer::Unusable;
}

bool recipients_resolve(const char* mailto, const GatewaySettings& settings, Recipients* out, char* reason,
                        size_t capacity) {
    bool use_default = settings.default_recipient && recipient_count(mailto) == 0;
    ExpandResult expanded =
        use_default ? expand_default_recipient(settings.default_recipient, lookup_alias, nullptr, out, reason, capacity)
                    : expand_aliases(mailto, lookup_alias, nullptr, out, reason, capacity);
    if (expanded != ExpandResult::Expanded)
        return false;
    size_t count = recipient_count(out->all);
    if (count > settings.max_recipients) {
        snprintf(reason, capacity, "%lu recipients, more than Max recipients (%lu)", static_cast<unsigned long>(count),
                 settings.max_recipients);
        return false;
    }
    return recipients_allowed(out->visitors, settings.allowed_recipients, reason, capacity);
}

bool mail_handoff(const char* message_name, const FormFields& fields, const char* recipients, const UploadSet& uploads,
                  const GatewaySettings& settings, char* reason, size_t capacity) {
    char smtp_server[kServerCapacity];
    settings_read(kMailerKey, "SMTP server", smtp_server, sizeof smtp_server);

    char output_name[kTempDirCapacity + 32];
    TextBuilder(output_name, sizeof output_name).add(fields.tempDir).add(kPathSeparator).add("tovanel.output");
    // The recipients are the administrator's own addresses; naming them
    // makes a resend by hand possible.
    char to[kExpandedRecipientsMax + 8];
    TextBuilder(to, sizeof to).add("to ").add(recipients[0] ? recipients : "nobody");
    FailReason why;
    FileHandle output = file_open_private(output_name, true, &why);
    if (output == kNoFile) {
        snprintf(reason, capacity, "output file %s %s", why.text, to);
        return false;
    }

    const char* visitor = sender_is_plain_address(fields.sender) ? fields.sender : "";
    const char* argv[16 + 2 * kMostUploadFiles] = {"blat", message_name, "-s", fields.subject, "-t", recipients};
    size_t argc = 6;
    argv[argc++] = "-f";
    argv[argc++] = settings.visitor_as_reply_to ? "" : visitor;
    argv[argc++] = "-server";
    argv[argc++] = smtp_server;
    if (settings.visitor_as_reply_to && *visitor) {
        argv[argc++] = "-replyto";
        argv[argc++] = visitor;
    }
    for (int i = 0; i < uploads.kept; ++i) {
        argv[argc++] = "-attach";
        argv[argc++] = uploads.paths[i];
    }
    argv[argc] = nullptr;
    ProcessEnd end{false, -1};
    bool ran = process_run("blat", argv, output, &end, &why);
    file_close(output);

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
