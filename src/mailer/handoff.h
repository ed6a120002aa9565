#pragma once

#include "common/form_fields.h"
#include "common/text_stream.h"

/// Runs the mailer on the closed message file with the form's recipient,
/// subject and sender and the SMTP server from the mailer's settings, its
/// report in "tovanel.output" in `fields.tempDir`. Writes the failure line
/// to `out` when the recipient is refused, the mailer cannot be started or
/// it reports failure.
void mail_handoff(const char* message_name, const FormFields& fields, TextOut* out);
