#include "blat/compose.h"

#include <cstdio>
#include <cstring>

#include "common/strings.h"

namespace {

const size_t kMaxHeaderLine = 78;
const size_t kMaxEncodedWord = 75;
const size_t kMaxBodyLine = 998;
const size_t kMaxQuotedPrintableLine = 76;
// 57 bytes make one line of 76 base64 characters.
const size_t kBase64LineBytes = 57;
// "=_", the token and "_": the boundary with its counter stays within 70.
const size_t kMaxBoundaryStem = 52;

const char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kHex[] = "0123456789ABCDEF";

std::string base64(const char* data, size_t size) {
    std::string out;
    for (size_t i = 0; i < size; i += 3) {
        unsigned value = static_cast<unsigned char>(data[i]) << 16;
        if (i + 1 < size)
            value |= static_cast<unsigned char>(data[i + 1]) << 8;
        if (i + 2 < size)
            value |= static_cast<unsigned char>(data[i + 2]);
        out += kBase64[(value >> 18) & 63];
        out += kBase64[(value >> 12) & 63];
        out += i + 1 < size ? kBase64[(value >> 6) & 63] : '=';
        out += i + 2 < size ? kBase64[value & 63] : '=';
    }
    return out;
}

bool is_utf8_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// How many bytes of `text` from `start` fit in an encoded-word of at most
// `room` characters, without cutting a UTF-8 sequence (for a single-byte
// charset, holding back up to three bytes is harmless).
size_t encoded_word_bytes(const std::string& text, size_t start, size_t room, size_t overhead) {
    size_t bytes = (room - overhead) / 4 * 3;
    if (start + bytes >= text.size())
        return text.size() - start;
    size_t cut = start + bytes;
    for (int back = 0; back < 3 && cut > start + 1 && is_utf8_continuation(text[cut]); ++back)
        --cut;
    return cut - start;
}

std::string encoded_words_header(const std::string& subject, const std::string& charset) {
    const std::string prefix = "=?" + charset + "?B?";
    const size_t overhead = prefix.size() + 2;
    std::string out = "Subject:";
    size_t line_length = out.size();
    size_t start = 0;
    do {
        // Each word goes after a space: on the first line after "Subject:",
        // later on a continuation line of its own.
        if (start > 0) {
            out += "\r\n";
            line_length = 0;
        }
        size_t room = kMaxHeaderLine - line_length - 1;
        if (room > kMaxEncodedWord)
            room = kMaxEncodedWord;
        size_t bytes = encoded_word_bytes(subject, start, room, overhead);
        std::string word = prefix + base64(subject.data() + start, bytes) + "?=";
        out += " " + word;
        line_length += 1 + word.size();
        start += bytes;
    } while (start < subject.size());
    return out + "\r\n";
}

// Everything but the Content-Type and Content-Transfer-Encoding, which
// differ between a plain mail and one with attachments.
std::string top_headers(const MailHeaders& headers) {
    std::string to;
    for (size_t i = 0; i < headers.to.size(); ++i)
        to += (i ? ", " : "") + headers.to[i];

    std::string out = "Date: " + format_date(headers.date) + "\r\n";
    fold_header("From", headers.from, &out);
    if (!headers.reply_to.empty())
        fold_header("Reply-To", headers.reply_to, &out);
    fold_header("To", to, &out);
    out += subject_header(headers.subject, headers.charset);
    out += "Message-ID: <" + headers.message_id + ">\r\n";
    out += "MIME-Version: 1.0\r\n";
    return out;
}

// The message file's text with its two headers and the blank line: CR LF
// line ends, a final line end, as 8bit or quoted-printable.
std::string text_part(const std::string& file_bytes, const std::string& charset, bool* is_8bit) {
    std::string body = normalize_line_ends(file_bytes);
    if (!body.empty() && body.back() != '\n')
        body += "\r\n";
    bool quoted = needs_quoted_printable(body);
    if (is_8bit)
        *is_8bit = !quoted;
    std::string out = "Content-Type: text/plain; charset=" + charset + "\r\n";
    out += std::string("Content-Transfer-Encoding: ") + (quoted ? "quoted-printable" : "8bit") + "\r\n";
    out += "\r\n";
    out += quoted ? quoted_printable(body) : body;
    return out;
}

// Printable ASCII that a quoted-string holds as it is.
bool is_plain_file_name(const std::string& name) {
    for (char c : name) {
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\')
            return false;
    }
    return true;
}

// RFC 2231's attribute-char: what an extended value carries unencoded.
bool is_attribute_char(char c) {
    return is_ascii_alnum(c) || std::strchr("!#$&+-.^_`|~", c) != nullptr;
}

std::string percent_encoded(const std::string& bytes) {
    std::string out;
    for (char c : bytes) {
        if (c != '\0' && is_attribute_char(c)) {
            out += c;
        } else {
            unsigned char b = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}

bool has_byte_above_ascii(const std::string& text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) > 0x7F)
            return true;
    }
    return false;
}

}  // namespace

std::string format_date(const RequestTime& t) {
    int offset = t.utc_offset_minutes;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0)
        offset = -offset;
    char text[48];
    snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02d%02d", kDays[(t.weekday % 7 + 7) % 7], t.day,
             kMonths[((t.month - 1) % 12 + 12) % 12], t.year, t.hour, t.minute, t.second, sign, offset / 60 % 100,
             offset % 60);
    return text;
}

bool fold_header(const char* name, const std::string& value, std::string* out) {
    std::string text = std::string(name) + ": ";
    size_t line_length = text.size();
    bool fits = true;
    size_t start = 0;
    while (start < value.size()) {
        // A word is a run of spaces and the run of other bytes after it;
        // trailing spaces stay with the last word, so that no line is blank.
        size_t end = start;
        while (end < value.size() && value[end] == ' ')
            ++end;
        while (end < value.size() && value[end] != ' ')
            ++end;
        if (value.find_first_not_of(' ', end) == std::string::npos)
            end = value.size();
        size_t length = end - start;
        if (start > 0 && line_length + length > kMaxHeaderLine) {
            text += "\r\n";
            line_length = 0;
        }
        if (line_length + length > kMaxHeaderLine)
            fits = false;
        text.append(value, start, length);
        line_length += length;
        start = end;
    }
    *out += text + "\r\n";
    return fits;
}

std::string subject_header(const std::string& subject, const std::string& charset) {
    std::string clean = subject;
    for (char& c : clean) {
        unsigned char b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F)
            c = ' ';
    }
    if (!has_byte_above_ascii(clean) && clean.find("=?") == std::string::npos) {
        std::string folded;
        if (fold_header("Subject", clean, &folded))
            return folded;
    }
    return encoded_words_header(clean, charset);
}

std::string normalize_line_ends(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
            out += "\r\n";
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

bool needs_quoted_printable(const std::string& crlf_body) {
    if (std::memchr(crlf_body.data(), '\0', crlf_body.size()))
        return true;
    size_t start = 0;
    while (start < crlf_body.size()) {
        size_t end = crlf_body.find("\r\n", start);
        if (end == std::string::npos)
            end = crlf_body.size();
        if (end - start > kMaxBodyLine)
            return true;
        start = end + 2;
    }
    return false;
}

std::string quoted_printable(const std::string& crlf_body) {
    std::string out;
    size_t start = 0;
    while (start < crlf_body.size()) {
        size_t end = crlf_body.find("\r\n", start);
        bool has_line_end = end != std::string::npos;
        if (!has_line_end)
            end = crlf_body.size();
        size_t line_length = 0;
        for (size_t i = start; i < end; ++i) {
            unsigned char c = static_cast<unsigned char>(crlf_body[i]);
            // White space at the end of a line is lost in transit unless encoded.
            bool at_line_end = i + 1 == end;
            bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !at_line_end);
            size_t width = literal ? 1 : 3;
            if (line_length + width > kMaxQuotedPrintableLine - 1) {
                out += "=\r\n";
                line_length = 0;
            }
            if (literal) {
                out += static_cast<char>(c);
            } else {
                out += '=';
                out += kHex[c >> 4];
                out += kHex[c & 15];
            }
            line_length += width;
        }
        if (has_line_end)
            out += "\r\n";
        start = end + 2;
    }
    return out;
}

std::string compose_message(const MailHeaders& headers, const std::string& file_bytes) {
    std::string out = top_headers(headers);
    out += text_part(file_bytes, headers.charset, nullptr);
    return out;
}

std::string compose_message_with_attachments(const MailHeaders& headers, const std::string& file_bytes,
                                             const std::vector<Attachment>& attachments,
                                             const std::string& boundary_token) {
    bool text_is_8bit = false;
    std::vector<std::string> parts;
    parts.push_back(text_part(file_bytes, headers.charset, &text_is_8bit));
    for (const Attachment& a : attachments) {
        std::string part =
            "Content-Type: " + (a.type.empty() ? std::string(content_type_for(a.name)) : a.type) + "\r\n";
        part += disposition_header(a.name);
        part += "Content-Transfer-Encoding: base64\r\n\r\n";
        part += base64_lines(a.bytes);
        parts.push_back(part);
    }
    std::string boundary = choose_boundary(boundary_token, parts);

    std::string out = top_headers(headers);
    fold_header("Content-Type", "multipart/mixed; boundary=\"" + boundary + "\"", &out);
    // The whole carries what its parts carry: 8-bit text, or 7 bits only.
    out += std::string("Content-Transfer-Encoding: ") + (text_is_8bit ? "8bit" : "7bit") + "\r\n\r\n";
    // Each delimiter's CR LF belongs to the delimiter, so a part ending in a
    // line end keeps it.
    for (const std::string& part : parts)
        out += "--" + boundary + "\r\n" + part + "\r\n";
    out += "--" + boundary + "--\r\n";
    return out;
}

const char* content_type_for(const std::string& name) {
    static const struct {
        const char* extension;
        const char* type;
    } kTypes[] = {
        {"txt", "text/plain"},
        {"csv", "text/csv"},
        {"pdf", "application/pdf"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"doc", "application/msword"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xls", "application/vnd.ms-excel"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"odt", "application/vnd.oasis.opendocument.text"},
        {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
        {"zip", "application/zip"},
    };
    size_t dot = name.rfind('.');
    if (dot != std::string::npos) {
        const char* extension = name.c_str() + dot + 1;
        for (const auto& t : kTypes) {
            if (equals_ascii_nocase(extension, t.extension))
                return t.type;
        }
    }
    return "application/octet-stream";
}

std::string disposition_header(const std::string& name) {
    const std::string first = "Content-Disposition: attachment;";
    if (is_plain_file_name(name)) {
        std::string parameter = "filename=\"" + name + "\"";
        if (first.size() + 1 + parameter.size() <= kMaxHeaderLine)
            return first + " " + parameter + "\r\n";
        if (1 + parameter.size() <= kMaxHeaderLine)
            return first + "\r\n " + parameter + "\r\n";
    }
    // RFC 2231: the bytes percent-encoded, labelled UTF-8, in numbered
    // sections when one line cannot hold them; no section splits a %XX.
    std::string encoded = percent_encoded(name);
    std::string whole = "filename*=utf-8''" + encoded;
    if (first.size() + 1 + whole.size() <= kMaxHeaderLine)
        return first + " " + whole + "\r\n";
    if (1 + whole.size() <= kMaxHeaderLine)
        return first + "\r\n " + whole + "\r\n";
    std::string out = first;
    size_t start = 0;
    for (int section = 0; start < encoded.size(); ++section) {
        std::string head = " filename*" + std::to_string(section) + "*=" + (section == 0 ? "utf-8''" : "");
        // Room for the section's text and the ";" that ends every section but the last.
        size_t room = kMaxHeaderLine - head.size() - 1;
        size_t end = start + room < encoded.size() ? start + room : encoded.size();
        if (end < encoded.size()) {
            if (encoded[end - 1] == '%')
                end -= 1;
            else if (end >= 2 && encoded[end - 2] == '%')
                end -= 2;
        }
        out += "\r\n" + head + encoded.substr(start, end - start);
        start = end;
        if (start < encoded.size())
            out += ";";
    }
    return out + "\r\n";
}

std::string base64_lines(const std::string& bytes) {
    std::string out;
    for (size_t start = 0; start < bytes.size(); start += kBase64LineBytes) {
        size_t length = bytes.size() - start < kBase64LineBytes ? bytes.size() - start : kBase64LineBytes;
        out += base64(bytes.data() + start, length);
        out += "\r\n";
    }
    return out;
}

std::string choose_boundary(const std::string& token, const std::vector<std::string>& parts) {
    std::string stem = "=_";
    for (char c : token) {
        if ((is_ascii_alnum(c) || c == '.') && stem.size() < kMaxBoundaryStem)
            stem += c;
    }
    stem += '_';
    // Base64 text holds no "_" and quoted-printable text puts only two hex
    // digits or a line end after "=", so neither can hold "=_": only the
    // 8bit text and the file names can. Every candidate has the same length
    // and no two are alike, so each place in the parts rules out at most one
    // of them, and the counter runs out long before the candidates do.
    char counter[9];
    for (unsigned n = 0;; ++n) {
        snprintf(counter, sizeof counter, "%08x", n);
        std::string boundary = stem + counter;
        std::string delimiter = "--" + boundary;
        bool found = false;
        for (const std::string& part : parts) {
            if (part.find(delimiter) != std::string::npos) {
                found = true;
                break;
            }
        }
        if (!found)
            return boundary;
    }
}

std::string base_name(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string make_message_id(const std::string& token, const std::string& sender) {
    size_t at = sender.rfind('@');
    std::string domain = at == std::string::npos ? "" : sender.substr(at + 1);
    return token + "@" + (is_domain_name(domain.data(), domain.size()) ? domain : "localhost");
}
