/*
 * Settles who receives a form's mail and then runs the mailer on the finished message.
 * recipients_resolve comes first: it expands aliases or the default recipient, then applies the
 * administrator's limits. Its expanded list is what mail_handoff passes on, together with the
 * sender, server and attachments, as the mailer's argument list. The mailer's report goes to an
 * output file, and a failure at any stage returns false with a reason for the log.
 */
#include "mailer/handoff.h"

#include "common/files.h"
#include "common/log.h"
#include "common/process.h"
#include "common/settings.h"
#include "common/strings.h"
#include "mailer/addresses.h"
#include "mailer/mailer_kind.h"
#include "mailer/recipients.h"

static const char kMailerKey[] = "SOFTWARE\\Public Domain\\Blat";
static const size_t kServerCapacity = 128;

static const char kAliasesKey[] = "SOFTWARE\\Tovanel\\Aliases";

// Unusable is kept apart from Missing because the two end differently: a missing name is treated
// as an ordinary recipient, while an alias that cannot be read refuses the submission. The context
// is not needed, and both callers pass null.
static AliasAnswer lookup_alias(void*, const char* name, char* value, size_t capacity) {
    switch (settings_get_string(kAliasesKey, name, value, capacity, nullptr)) {
    case SettingStatus::Found:
        return AliasAnswer::Found;
    case SettingStatus::Missing:
        return AliasAnswer::NotAlias;
    case SettingStatus::Unusable:
        return AliasAnswer::Unusable;
    }
    return AliasAnswer::Unusable;
}

bool recipients_resolve(const char* mailto, const MailRules& rules, Recipients* out, FailReason* why) {
    // A `mailto` of only blanks and commas, such as " , ", counts as empty too. An unusable
    // default is "" rather than null, so it still takes this branch and is refused there.
    bool use_default = rules.default_recipient && recipient_count(mailto) == 0;
    ExpandResult expanded = use_default
                                ? expand_default_recipient(rules.default_recipient, lookup_alias, nullptr, out, why)
                                : expand_aliases(mailto, lookup_alias, nullptr, out, why);
    if (expanded != ExpandResult::Expanded)
        return false;
    // Counts the expanded list, so one alias for three addresses counts as three, and an address
    // named twice counts twice.
    size_t count = recipient_count(out->all);
    if (count > rules.max_recipients) {
        fail_reason_format(why, "%lu recipients, more than Max recipients (%lu)", static_cast<unsigned long>(count),
                           rules.max_recipients);
        return false;
    }
    // Only entries the visitor wrote are checked; those from an alias or the default are the
    // administrator's own. If there are none of the visitor's, the list is empty and passes.
    return recipients_allowed(out->visitors, rules.allowed_recipients, why);
}

bool mail_handoff(const char* message_name, const FormFields& fields, const char* recipients, const UploadSet& uploads,
                  const MailRules& rules, FailReason* why) {
    char smtp_server[kServerCapacity];
    settings_read(kMailerKey, "SMTP server", smtp_server, sizeof smtp_server);

    char output_name[kTempDirCapacity + 32];
    TextBuilder(output_name, sizeof output_name).add(fields.temp_dir).add(kPathSeparator).add("tovanel.output");
    // The recipients are the administrator's own addresses; naming them
    // makes a resend by hand possible.
    char to[kExpandedRecipientsMax + 8];
    TextBuilder(to, sizeof to).add("to ").add(recipients[0] ? recipients : "nobody");
    // A folder that the form named is the visitor's text: the log shows it
    // quoted.
    char shown[kQuotedCapacity + 32] = "";
    if (fields.temp_dir_from_form) {
        char folder[kQuotedCapacity];
        log_quote(folder, sizeof folder, fields.temp_dir);
        TextBuilder(shown, sizeof shown).add(folder).add(kPathSeparator).add("tovanel.output");
    }
    FailReason failure;
    FileHandle output = file_open_private(output_name, true, &failure, shown[0] ? shown : nullptr);
    if (output == kNoFile) {
        fail_reason_format(why, "output file %s %s", failure.text, to);
        return false;
    }

    // A sender that is not a plain address is replaced by an empty one, so that visitor text
    // cannot act as something else on the mailer's command line.
    const char* visitor = sender_is_plain_address(fields.sender) ? fields.sender : "";
    // Each upload adds at most three options with their values, hence 6. The other arguments come
    // to at most 12, and the closing null makes 13 of the 16.
    const char* argv[16 + 6 * kMostUploadFiles] = {"blat", message_name, "-s", fields.subject, "-t", recipients};
    size_t argc = 6;
    argv[argc++] = "-f";
    argv[argc++] = rules.visitor_as_reply_to ? "" : visitor;
    argv[argc++] = "-server";
    argv[argc++] = smtp_server;
    if (rules.visitor_as_reply_to && *visitor) {
        argv[argc++] = "-replyto";
        argv[argc++] = visitor;
    }
    for (int i = 0; i < uploads.kept; ++i) {
        // The name and type must directly follow the file they describe, so the three options are
        // added together for each upload.
        argv[argc++] = "-attach";
        argv[argc++] = uploads.paths[i];
        if (uploads.mail_names[i][0] && mailer_names_attachments()) {
            argv[argc++] = "-attachname";
            argv[argc++] = uploads.mail_names[i];
        }
        if (uploads.types[i] && mailer_names_attachments()) {
            argv[argc++] = "-attachtype";
            argv[argc++] = uploads.types[i];
        }
    }
    argv[argc] = nullptr;
    ProcessEnd end{false, -1};
    bool ran = process_run("blat", argv, output, &end, &failure);
    file_close(output);

    if (!ran) {
        fail_reason_format(why, "%s %s", failure.text, to);
        return false;
    }
    // Has to be checked before the exit status: `end.code` holds a signal number when the mailer
    // did not exit by itself.
    if (!end.exited) {
        fail_reason_format(why, "blat was ended by signal %d %s", end.code, to);
        return false;
    }
    if (end.code != 0) {
        const char* meaning = mailer_status_meaning(end.code);
        if (meaning)
            fail_reason_format(why, "blat ended with %d (%s) %s", end.code, meaning, to);
        else
            fail_reason_format(why, "blat ended with %d %s", end.code, to);
        return false;
    }
    return true;
}
