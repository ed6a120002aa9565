#pragma once

#include "common/form_fields.h"
#include "record/message_file.h"

/// Cuts form-encoded text into pairs at "&", decodes each in place, fills the
/// recognised members of `fields` and records every pair in `message`.
/// A piece without "=" is a name with an empty value. When `honeypot` names
/// a field and it arrives holding more than blanks, `fields->honeypotFilled`
/// is set.
void form_decode(char* text, FormFields* fields, MessageFile* message, const char* honeypot = nullptr);

/// Fills the recognised members of `fields` from one decoded pair, as
/// form_decode does for each.
void form_store_pair(FormFields* fields, const char* name, const char* value, const char* honeypot);

/// Replaces each "%" and two hex digits by the byte they give, in place; drops
/// a "%" without two hex digits. A decoded byte 0 ends the string.
void percent_decode(char* text);

/// Whether a form may name this path: relative, with no drive letter, no
/// leading separator of either kind and no ".." component.
bool form_path_allowed(const char* path);
