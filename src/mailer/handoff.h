#pragma once

#include <cstddef>

#include "common/form_fields.h"
#include "request/gateway_settings.h"

/// Whether the form's recipients may be mailed: at most "Max recipients" of
/// them, each allowed by "Allowed recipients". On refusal `reason` says why,
/// with visitor text quoted for the log.
bool recipients_permitted(const char* mailto, const GatewaySettings& settings, char* reason, size_t capacity);

/// Runs the mailer on the closed message file with the form's recipient,
/// subject and sender and the SMTP server from the mailer's settings, its
/// report in "tovanel.output" in `fields.tempDir`. Returns false when the
/// output file cannot be made or is refused, the mailer cannot be started,
/// or it reports failure; `reason` then says which, and to whom.
/// With `settings.visitor_as_reply_to` the visitor's address goes to the
/// mailer as "-replyto", after the other arguments, and the sender is left
/// to the mailer's own setting.
bool mail_handoff(const char* message_name, const FormFields& fields, const GatewaySettings& settings,
                  char* reason, size_t capacity);
