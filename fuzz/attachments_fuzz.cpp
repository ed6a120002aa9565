// The mailer's composition of a mail with attachments, read back by a small
// model of a MIME reader. The input gives, through FuzzedDataProvider: the
// number of attachments (0 to 3), the charset, whether there is a Reply-To,
// the subject, the boundary's token, each attachment's name and bytes, and
// last the message file's bytes. Checked:
//   - the headers are the ones the mailer writes, in order, ending with
//     multipart/mixed and its boundary, a quoted token of at most 70
//     characters, and 8bit or 7bit as the text part needs;
//   - the delimiter occurs in the body exactly where the parts begin and
//     end, nowhere inside them;
//   - the text part, undone from quoted-printable where so encoded, is the
//     file's text with CR LF line ends;
//   - each attachment's base64 is in lines of 76 (the last shorter) and
//     decodes to its bytes; its file name, quoted or RFC 2231 encoded in
//     sections, decodes to its name, on lines of at most 78 characters;
//   - no line of the mail is over 998 bytes, and every line ends in CR LF.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "blat/compose.h"
#include "common/strings.h"

namespace {

void require(bool condition) {
    if (!condition)
        std::abort();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        require(end != std::string::npos);
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// Header lines joined with their continuation lines, CR LF removed.
std::vector<std::string> unfolded(const std::string& block) {
    std::vector<std::string> headers;
    for (const std::string& line : lines_of(block)) {
        require(!line.empty());
        if (line[0] == ' ') {
            require(!headers.empty());
            headers.back() += line;
        } else {
            headers.push_back(line);
        }
    }
    return headers;
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string undo_quoted_printable(const std::string& encoded) {
    std::string out;
    for (const std::string& line : lines_of(encoded)) {
        require(line.size() <= 76);
        bool soft_break = !line.empty() && line.back() == '=';
        size_t end = soft_break ? line.size() - 1 : line.size();
        for (size_t i = 0; i < end; ++i) {
            if (line[i] != '=') {
                out += line[i];
                continue;
            }
            require(i + 2 < end);
            int high = hex_value(line[i + 1]), low = hex_value(line[i + 2]);
            require(high >= 0 && low >= 0);
            out += static_cast<char>(high * 16 + low);
            i += 2;
        }
        if (!soft_break)
            out += "\r\n";
    }
    return out;
}

std::string undo_base64(const std::string& encoded) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<std::string> lines = lines_of(encoded);
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        require(i + 1 == lines.size() ? !lines[i].empty() && lines[i].size() <= 76 : lines[i].size() == 76);
        text += lines[i];
    }
    require(text.size() % 4 == 0);
    std::string out;
    for (size_t i = 0; i < text.size(); i += 4) {
        unsigned value = 0;
        int pads = 0;
        for (size_t j = 0; j < 4; ++j) {
            char c = text[i + j];
            if (c == '=') {
                require(i + 4 == text.size() && j >= 2);
                ++pads;
                value <<= 6;
                continue;
            }
            require(pads == 0);
            size_t digit = alphabet.find(c);
            require(digit != std::string::npos);
            value = (value << 6) | static_cast<unsigned>(digit);
        }
        out += static_cast<char>(value >> 16);
        if (pads < 2)
            out += static_cast<char>((value >> 8) & 0xFF);
        if (pads < 1)
            out += static_cast<char>(value & 0xFF);
    }
    return out;
}

std::string undo_percent(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        require(i + 2 < text.size());
        int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
        require(high >= 0 && low >= 0);
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

// The file name of an unfolded Content-Disposition header.
std::string file_name_of(const std::string& header) {
    const std::string head = "Content-Disposition: attachment;";
    require(starts_with(header, head));
    std::string rest = header.substr(head.size());
    if (starts_with(rest, " filename=\"")) {
        require(rest.size() >= 12 && rest.back() == '"');
        std::string name = rest.substr(11, rest.size() - 12);
        require(name.find('"') == std::string::npos);
        return name;
    }
    if (starts_with(rest, " filename*=utf-8''"))
        return undo_percent(rest.substr(18));
    // Each section holds whole %XX only.
    std::string joined;
    size_t start = 0;
    for (int section = 0; start < rest.size(); ++section) {
        size_t end = rest.find(';', start);
        if (end == std::string::npos)
            end = rest.size();
        std::string piece = rest.substr(start, end - start);
        std::string name = " filename*" + std::to_string(section) + "*=" + (section == 0 ? "utf-8''" : "");
        require(starts_with(piece, name));
        joined += undo_percent(piece.substr(name.size()));
        start = end + 1;
    }
    return joined;
}

const char* const kCharsets[] = {"utf-8", "iso-8859-1", "windows-1252"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    int count = input.ConsumeIntegralInRange(0, 3);
    const char* charset = kCharsets[input.ConsumeIntegralInRange(0, 2)];
    bool with_reply_to = input.ConsumeBool();
    MailHeaders headers;
    headers.date = RequestTime{2026, 3, 3, 2, 14, 5, 9, 60};
    headers.from = "forms@example.org";
    headers.reply_to = with_reply_to ? "visitor@example.net" : "";
    headers.to = {"webmaster@example.org"};
    headers.subject = input.ConsumeRandomLengthString(200);
    headers.message_id = "fuzz.1@example.org";
    headers.charset = charset;
    std::string token = input.ConsumeRandomLengthString(80);
    std::vector<Attachment> attachments(static_cast<size_t>(count));
    for (Attachment& a : attachments) {
        a.name = input.ConsumeRandomLengthString(300);
        a.bytes = input.ConsumeRandomLengthString(4096);
    }
    std::string file = input.ConsumeRemainingBytesAsString();

    std::string mail = compose_message_with_attachments(headers, file, attachments, token);
    for (const std::string& line : lines_of(mail))
        require(line.size() <= 998);

    size_t blank = mail.find("\r\n\r\n");
    require(blank != std::string::npos);
    std::vector<std::string> top = unfolded(mail.substr(0, blank + 2));
    std::vector<std::string> want = {"Date: ",
                                     "From: ",
                                     "To: ",
                                     "Subject:",
                                     "Message-ID: <",
                                     "MIME-Version: 1.0",
                                     "Content-Type: multipart/mixed; boundary=\"",
                                     "Content-Transfer-Encoding: "};
    if (with_reply_to)
        want.insert(want.begin() + 2, "Reply-To: visitor@example.net");
    require(top.size() == want.size());
    for (size_t i = 0; i < want.size(); ++i)
        require(starts_with(top[i], want[i]));
    const std::string& type = top[top.size() - 2];
    require(type.back() == '"');
    size_t quote = type.find('"');
    std::string boundary = type.substr(quote + 1, type.size() - quote - 2);
    require(!boundary.empty() && boundary.size() <= 70 && starts_with(boundary, "=_"));
    for (char c : boundary)
        require(is_ascii_alnum(c) || c == '.' || c == '_' || c == '=');

    // The delimiter where each part starts, and once more with "--" after
    // the last: anywhere else would cut a part short.
    std::string body = mail.substr(blank + 4);
    std::string delimiter = "--" + boundary;
    std::vector<std::string> parts;
    require(starts_with(body, delimiter + "\r\n"));
    size_t start = delimiter.size() + 2;
    for (;;) {
        size_t end = body.find("\r\n" + delimiter, start);
        require(end != std::string::npos);
        std::string part = body.substr(start, end - start);
        require(part.find(delimiter) == std::string::npos);
        parts.push_back(part);
        start = end + 2 + delimiter.size();
        if (body.compare(start, 4, "--\r\n") == 0)
            break;
        require(body.compare(start, 2, "\r\n") == 0);
        start += 2;
    }
    require(start + 4 == body.size());
    require(parts.size() == attachments.size() + 1);

    std::string text = normalize_line_ends(file);
    if (!text.empty() && text.back() != '\n')
        text += "\r\n";
    size_t text_blank = parts[0].find("\r\n\r\n");
    require(text_blank != std::string::npos);
    std::vector<std::string> text_headers = unfolded(parts[0].substr(0, text_blank + 2));
    require(text_headers.size() == 2 && text_headers[0] == std::string("Content-Type: text/plain; charset=") + charset);
    bool quoted = text_headers[1] == "Content-Transfer-Encoding: quoted-printable";
    require(quoted || text_headers[1] == "Content-Transfer-Encoding: 8bit");
    require(top.back() == std::string("Content-Transfer-Encoding: ") + (quoted ? "7bit" : "8bit"));
    std::string text_body = parts[0].substr(text_blank + 4);
    require((quoted ? undo_quoted_printable(text_body) : text_body) == text);

    for (size_t i = 0; i < attachments.size(); ++i) {
        const std::string& part = parts[i + 1];
        size_t part_blank = part.find("\r\n\r\n");
        require(part_blank != std::string::npos);
        std::string block = part.substr(0, part_blank + 2);
        for (const std::string& line : lines_of(block))
            require(starts_with(line, "Content-Type: ") || line.size() <= 78);
        std::vector<std::string> part_headers = unfolded(block);
        require(part_headers.size() == 3);
        require(part_headers[0] == std::string("Content-Type: ") + content_type_for(attachments[i].name));
        require(file_name_of(part_headers[1]) == attachments[i].name);
        require(part_headers[2] == "Content-Transfer-Encoding: base64");
        require(undo_base64(part.substr(part_blank + 4)) == attachments[i].bytes);
    }
    return 0;
}
