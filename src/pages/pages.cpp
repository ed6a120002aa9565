/*
 * Writes the CGI headers, the HTML pages and the notices that may follow them. Each function only
 * appends to the stream, so a header must be written before its page and a notice after it.
 * Built-in pages pass variable text through write_html_escaped, whereas a page file is copied
 * unescaped once write_reply_page has checked its name and place.
 */
#include "pages/pages.h"

#include <cstring>

#include "common/build_config.h"
#include "common/files.h"
#include "common/log.h"
#include "common/strings.h"

static const size_t kPageFileLimit = 10240;

void write_html_header(TextOut* out, const char* status_lines, const char* charset) {
    // Each status line must bring its own newline, or the Content-type would run on in the same
    // line.
    if (status_lines)
        text_puts(out, status_lines);
    text_puts(out, "Content-type: text/html");
    if (charset) {
        text_puts(out, "; charset=");
        text_puts(out, charset);
    }
    text_puts(out, "\n\n");
}

void write_bare_header(TextOut* out, const char* status_lines) {
    if (status_lines)
        text_puts(out, status_lines);
    // This newline is the blank line that ends the header, so nothing more can be added to it
    // afterwards.
    text_puts(out, "\n");
}

void write_refusal_page(TextOut* out) {
    text_puts(out,
              "<HEAD><TITLE>Submission not accepted</TITLE></HEAD>\n"
              "<BODY>Your submission was not accepted. Please try again later.</BODY></HTML>\n");
}

void write_not_sent_page(TextOut* out) {
    text_puts(out,
              "<HEAD><TITLE>Message not sent</TITLE></HEAD>\n"
              "<BODY>Your message was received and kept, but it could not be sent on. Please try again later or "
              "reach us another way.</BODY></HTML>\n");
}

void write_missing_fields_page(TextOut* out, const char* missing) {
    text_puts(out, "<HEAD><TITLE>Missing fields</TITLE></HEAD>\n<BODY><H1>Please fill in: ");
    write_html_escaped(out, missing);
    text_puts(out, "</H1><P>Go back to the form and try again.</P></BODY></HTML>\n");
}

void write_error_page(TextOut* out) {
    text_puts(out,
              "<HEAD><TITLE>Server file I/O error</TITLE></HEAD>\n"
              "<BODY>The information you supplied could not be\n"
              "accepted due to a file I/O error at the server.</BODY></HTML>\n");
}

// Works in one pass and does not look for existing references: "&lt;" comes out as "&amp;lt;" and
// shows as typed. Bytes outside the five cases, including those of multi-byte characters, are
// copied unchanged. Both kinds of quote are covered, so the result also fits inside a quoted
// attribute.
void write_html_escaped(TextOut* out, const char* text) {
    for (const char* p = text; *p; ++p) {
        switch (*p) {
        case '&':
            text_puts(out, "&amp;");
            break;
        case '<':
            text_puts(out, "&lt;");
            break;
        case '>':
            text_puts(out, "&gt;");
            break;
        case '"':
            text_puts(out, "&quot;");
            break;
        case '\'':
            text_puts(out, "&#39;");
            break;
        default:
            text_write(out, p, 1);
            break;
        }
    }
}

static void write_builtin_page(TextOut* out, const FormFields& fields) {
    text_puts(out, "<HEAD><TITLE>Submitted OK</TITLE></HEAD>\n<BODY><CENTER><H1>Thank you ");
    write_html_escaped(out, fields.name);
    text_puts(out, ".</H1><P>\nYour message has been sent to ");
    write_html_escaped(out, fields.mailto);
    // TOVANEL_HOME_PAGE must be a string literal, since it is joined to its neighbours when
    // compiled.
    text_puts(out,
              "<p><hr><p>\n"
              "</CENTER><H6><I>Using <A HREF=\"" TOVANEL_HOME_PAGE
              "\">Tovanel 2.0</A></I></H6>\n"
              "</BODY></HTML>\n");
}

static bool has_page_extension(const char* name) {
    // The strict comparison wants at least one character before the extension, so "a.htm" passes
    // and a bare ".htm" does not. It also keeps the pointer arithmetic within the name.
    size_t length = std::strlen(name);
    return (length > 4 && equals_ascii_nocase(name + length - 4, ".htm")) ||
           (length > 5 && equals_ascii_nocase(name + length - 5, ".html"));
}

// Compared after resolving both, so that no link or ".." leads around it.
static bool inside_dir(const char* path, const char* dir) {
    // Static buffers are overwritten by each call, so calls must not overlap.
    static char resolved_path[4096], resolved_dir[4096];
    if (!file_resolve(path, resolved_path, sizeof resolved_path) ||
        !file_resolve(dir, resolved_dir, sizeof resolved_dir))
        return false;
    size_t length = std::strlen(resolved_dir);
    // Trailing separators are dropped so that the check below finds one in the path at `length`; a
    // lone "/" is kept.
    while (length > 1 && (resolved_dir[length - 1] == '/' || resolved_dir[length - 1] == '\\'))
        --length;
    // The separator test keeps a sibling apart: with the directory /srv/msg, /srv/msg/a.htm is
    // inside and /srv/msgs/a.htm is not. Reading resolved_path[length] stays in bounds, because
    // equal prefixes mean that the path has at least `length` characters.
    return std::strncmp(resolved_path, resolved_dir, length) == 0 &&
           (resolved_path[length] == '/' || resolved_path[length] == '\\');
}

void write_file_dropped_notice(TextOut* out) {
    text_puts(out, "<P>A file was too large and was not sent.</P>");
}

void write_file_not_stored_notice(TextOut* out) {
    text_puts(out, "<P>A file could not be stored and was not sent.</P>");
}

void write_file_type_notice(TextOut* out) {
    text_puts(out, "<P>A file of a type that is not accepted was not sent.</P>");
}

// Unlike the settings file and the mailer's input files, a page file is
// text that a visitor may name: its line ends are translated, and it is cut
// at kPageFileLimit rather than refused.
bool write_reply_page(TextOut* out, const FormFields& fields, const char* message_dir, FailReason* why) {
    if (fields.page[0] == '\0') {
        write_builtin_page(out, fields);
        return true;
    }
    // The name is the visitor's: the log shows it quoted.
    char shown[kQuotedCapacity];
    log_quote(shown, sizeof shown, fields.page);
    FileHandle file = kNoFile;
    // The checks run before the file is opened, and the first that fails fills `why`. `file` then
    // stays kNoFile, so refusals and failed opens share the fallback below.
    if (!has_page_extension(fields.page))
        fail_reason_detail(why, "refused", shown, "a page file's name ends in .htm or .html");
    else if (inside_dir(fields.page, message_dir))
        fail_reason_detail(why, "refused", shown, "it lies where message and uploaded files are kept");
    else
        file = file_open_regular(fields.page, why, shown);
    if (file == kNoFile) {
        // The visitor still gets a complete page; false only tells the caller that `why` is worth
        // reporting.
        write_builtin_page(out, fields);
        return false;
    }
    static char text[kPageFileLimit + 1];
    TextIn in;
    text_in_open(&in, file, kNoLimit);
    // The count passed here sets the limit, as the stream itself is opened with none. The buffer
    // has one byte more for the terminator, so a full read of 10240 bytes still ends properly.
    size_t length = text_read(&in, text, kPageFileLimit);
    file_close(file);
    text[length] = '\0';

    // Output stops at the first zero byte, so a page file containing one is sent only up to there.
    text_puts(out, text);
    text_puts(out, "\n");
    text_flush(out);
    return true;
}
