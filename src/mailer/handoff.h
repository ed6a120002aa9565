#pragma once

#include <cstddef>

#include "common/fail_reason.h"
#include "common/form_fields.h"
#include "mailer/recipients.h"
#include "record/uploads.h"

/// The settings that decide whom the mail goes to and how the visitor is
/// named in it.
struct MailRules {
    /// "Allowed recipients": null when unset, so that only bare local names
    /// pass; "" when unusable, so that no recipient passes.
    const char* allowed_recipients;
    /// "Default recipient", trusted like an alias, for a form that names no
    /// recipient: null when unset; "" when unusable, which refuses such a
    /// submission.
    const char* default_recipient;
    /// "Max recipients", counted after aliases are expanded.
    unsigned long max_recipients;
    /// "Visitor address" is Reply-To: the visitor's address goes to the
    /// mailer as Reply-To instead of as the sender, so that the mail passes
    /// the receivers' sender checks.
    bool visitor_as_reply_to;
};

/// Finds whom the form's mail goes to: the entries of `mailto` with each
/// alias of the Aliases key replaced by its addresses, or "Default
/// recipient" when `mailto` is empty. Permitted when there are at most "Max
/// recipients" of them after the expansion and each that came from the
/// visitor is allowed by "Allowed recipients". On refusal `why` says why,
/// with visitor text quoted for the log.
bool recipients_resolve(const char* mailto, const MailRules& rules, Recipients* out, FailReason* why);

/// Runs the mailer on the closed message file with the form's recipient,
/// subject and sender and the SMTP server from the mailer's settings, its
/// report in "tovanel.output" in `fields.temp_dir`. Returns false when the
/// output file cannot be made or is refused, the mailer cannot be started,
/// or it reports failure; `why` then says which, and to whom.
/// With `rules.visitor_as_reply_to` the visitor's address goes to the
/// mailer as "-replyto", after the other arguments, and the sender is left
/// to the mailer's own setting.
/// `recipients` is what recipients_resolve gave: the mailer's -t. Each file
/// that `uploads` kept goes to the mailer as "-attach FILE", after the other
/// arguments, followed by "-attachname NAME" where the visitor's name for it
/// differs from the stored one and the mailer takes the option, and
/// "-attachtype TYPE" where its type was checked.
bool mail_handoff(const char* message_name, const FormFields& fields, const char* recipients, const UploadSet& uploads,
                  const MailRules& rules, FailReason* why);
