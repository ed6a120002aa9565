#pragma once

#include <string>
#include <vector>

#include "common/clock.h"

struct MailHeaders {
    RequestTime date;
    std::string from;
    std::string reply_to;  // no Reply-To header when empty
    std::vector<std::string> to;
    std::string subject;     // bytes as given; any byte above 0x7F is taken to be in `charset`
    std::string message_id;  // without the angle brackets
    std::string charset;
};

/// "Tue, 03 Mar 2026 14:05:09 +0100", English names whatever the locale.
std::string format_date(const RequestTime& time);

/// A header line "Name: value" and its line end, folded at spaces so that
/// each line stays within 78 characters. Returns false when some word cannot
/// fit in 78, in which case that word stands alone on a longer line.
bool fold_header(const char* name, const std::string& value, std::string* out);

/// The Subject header, folded. Control bytes become spaces so that nothing
/// can start another header. A subject with a byte above 0x7F, with "=?",
/// or with a word too long to fold becomes RFC 2047 encoded-words in `charset`,
/// never splitting a UTF-8 sequence.
std::string subject_header(const std::string& subject, const std::string& charset);

/// Every line end (CR LF, lone LF, lone CR) as CR LF.
std::string normalize_line_ends(const std::string& text);

/// Whether a CR LF body cannot go as 8bit: a line longer than 998 bytes, or
/// a NUL byte.
bool needs_quoted_printable(const std::string& crlf_body);

/// Quoted-printable encoding of a CR LF body, lines at most 76 characters.
std::string quoted_printable(const std::string& crlf_body);

/// The whole message: headers, a blank line, and the file's bytes as the
/// body with CR LF line ends, ending in a line end, as 8bit or
/// quoted-printable as `needs_quoted_printable` decides.
std::string compose_message(const MailHeaders& headers, const std::string& file_bytes);

/// One file to attach: the name it is sent under, its bytes, and its MIME
/// type (empty: the one `content_type_for` gives its name).
struct Attachment {
    std::string name;
    std::string bytes;
    std::string type = std::string();
};

/// The whole message with attachments, as multipart/mixed: the same headers
/// as `compose_message`, then the message file as the first part, text/plain
/// as `compose_message` sends it, then each attachment in order as base64,
/// with its Content-Type as given or from `content_type_for`, and its name in
/// Content-Disposition. The boundary comes from `choose_boundary` with
/// `boundary_token`, which should be random.
std::string compose_message_with_attachments(const MailHeaders& headers, const std::string& file_bytes,
                                             const std::vector<Attachment>& attachments,
                                             const std::string& boundary_token);

/// The MIME type for a file name's extension (txt, csv, pdf, png, jpg,
/// jpeg, gif, webp, doc, docx, xls, xlsx, odt, ods, zip, in any case);
/// "application/octet-stream" for any other name.
const char* content_type_for(const std::string& name);

/// The Content-Disposition header of an attachment, every line within 78
/// characters: `filename="NAME"` for a name of printable ASCII without
/// quotes or backslashes that fits; otherwise RFC 2231's percent-encoded
/// `filename*=utf-8''...`, in numbered sections (`filename*0*=`, ...) when
/// one line cannot hold it.
std::string disposition_header(const std::string& name);

/// Base64 of `bytes` in lines of 76 characters (the last one shorter),
/// each ending in CR LF; nothing for no bytes.
std::string base64_lines(const std::string& bytes);

/// A MIME boundary of at most 70 characters: "=_", the letters, digits and
/// dots of `token` (cut to fit), "_" and an eight-digit hex counter; the
/// first whose delimiter "--BOUNDARY" occurs in none of `parts`.
std::string choose_boundary(const std::string& token, const std::vector<std::string>& parts);

/// What follows the last "/" of a path: the name an attachment is sent under.
std::string base_name(const std::string& path);

/// A Message-ID (without angle brackets) from a unique token and the
/// sender's domain, or "localhost" when the sender has no plain domain.
std::string make_message_id(const std::string& token, const std::string& sender);
