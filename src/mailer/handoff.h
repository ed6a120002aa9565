#pragma once

#include <cstddef>

#include "common/form_fields.h"
#include "mailer/recipients.h"
#include "record/uploads.h"
#include "request/gateway_settings.h"

/// Finds whom the form's mail goes to: the entries of `mailto` with each
/// alias of the Aliases key replaced by its addresses, or "Default
/// recipient" when `mailto` is empty. Permitted when there are at most "Max
/// recipients" of them after the expansion and each that came from the
/// visitor is allowed by "Allowed recipients". On refusal `reason` says why,
/// with visitor text quoted for the log.
bool recipients_resolve(const char* mailto, const GatewaySettings& settings, Recipients* out, char* reason,
                        size_t capacity);

/// Runs the mailer on the closed message file with the form's recipient,
/// subject and sender and the SMTP server from the mailer's settings, its
/// report in "tovanel.output" in `fields.tempDir`. Returns false when the
/// output file cannot be made or is refused, the mailer cannot be started,
/// or it reports failure; `reason` then says which, and to whom.
/// With `settings.visitor_as_reply_to` the visitor's address goes to the
/// mailer as "-replyto", after the other arguments, and the sender is left
/// to the mailer's own setting.
/// `recipients` is what recipients_resolve gave: the mailer's -t. Each file
/// that `uploads` kept goes to the mailer as "-attach FILE", after the other
/// arguments.
bool mail_handoff(const char* message_name, const FormFields& fields, const char* recipients, const UploadSet& uploads,
                  const GatewaySettings& settings, char* reason, size_t capacity);
