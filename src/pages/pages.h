#pragma once

#include "common/form_fields.h"
#include "common/text_stream.h"
#include "record/message_file.h"

/// The page for a message file that could not be written.
void write_error_page(TextOut* out);

/// The page file that `fields.page` names, or the built-in thank-you page
/// when it names none or cannot be opened. After a page file all output,
/// the message file's included, is flushed.
void write_reply_page(TextOut* out, const FormFields& fields, MessageFile* message);

/// Writes `text` with & < > " ' as character references, so that what a
/// visitor typed shows as text.
void write_html_escaped(TextOut* out, const char* text);
