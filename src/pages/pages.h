#pragma once

#include "common/files.h"
#include "common/form_fields.h"
#include "common/text_stream.h"

/// The CGI header of an HTML answer: `status_lines` (each ended by "\n"; may
/// be null), "Content-type: text/html" with "; charset=" and `charset` when
/// it is not null, and the blank line.
void write_html_header(TextOut* out, const char* status_lines, const char* charset);

/// The CGI header of an answer without a body: `status_lines` and the blank line.
void write_bare_header(TextOut* out, const char* status_lines);

/// The page for a message file that could not be written.
void write_error_page(TextOut* out);

/// The page for a submission that was recorded but could not be sent on.
void write_not_sent_page(TextOut* out);

/// The page for a submission refused before it was recorded.
void write_refusal_page(TextOut* out);

/// The page for a submission that lacks required fields; `missing` is the
/// list of their names, shown as text.
void write_missing_fields_page(TextOut* out, const char* missing);

/// The page file that `fields.page` names, or the built-in thank-you page
/// when it names none or names one that is not sent: only a regular file
/// whose name ends in ".htm" or ".html" (any case) is sent, so that no other
/// file below the working directory can be read through the form. After a
/// page file the answer so far is flushed. A page file inside
/// `message_dir`, where message files and uploaded files are kept, is never
/// sent: an uploaded page would be served from the site's own origin.
/// Returns false, with `why`, when a page file was named but not sent.
bool write_reply_page(TextOut* out, const FormFields& fields, const char* message_dir, FailReason* why);

/// The notice after the page when an uploaded file was over the limit.
void write_file_dropped_notice(TextOut* out);

/// The notice after the page when an uploaded file could not be stored for
/// want of space or inodes.
void write_file_not_stored_notice(TextOut* out);

/// The notice after the page when an uploaded file was of a type that is
/// not accepted.
void write_file_type_notice(TextOut* out);

/// Writes `text` with & < > " ' as character references, so that what a
/// visitor typed shows as text.
void write_html_escaped(TextOut* out, const char* text);
