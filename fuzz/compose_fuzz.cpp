// The mailer's message composition on any subject, addresses and message
// file. Input: the subject, a byte 0, the sender, a byte 0, the recipients
// (comma-separated), a byte 0, then the message file's bytes; one charset of
// a few, by the input's length. Addresses that the mailer would refuse
// before composing are left out, as they never get here. Checked:
//   - no line of the mail is over 998 bytes, and every line ends in CR LF;
//   - the headers are exactly the eight the mailer writes, in order, each
//     followed only by continuation lines: no text starts another header;
//   - the Subject lines stay within 78 characters;
//   - the body, undone from quoted-printable where it is so encoded, is the
//     file's text with CR LF line ends, and quoted-printable lines stay
//     within 76 characters.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "blat/compose.h"
#include "blat/plan.h"

namespace {

void require(bool condition) {
    if (!condition)
        std::abort();
}

std::vector<std::string> split_at_zero(const std::string& input, size_t parts) {
    std::vector<std::string> out;
    size_t start = 0;
    while (out.size() + 1 < parts) {
        size_t zero = input.find('\0', start);
        if (zero == std::string::npos)
            break;
        out.push_back(input.substr(start, zero - start));
        start = zero + 1;
    }
    out.push_back(input.substr(start));
    while (out.size() < parts)
        out.emplace_back();
    return out;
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

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Literal "=" is always encoded, so a line ending in "=" is a soft break.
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
            int high = hex_value(line[i + 1]);
            int low = hex_value(line[i + 2]);
            require(high >= 0 && low >= 0);
            out += static_cast<char>(high * 16 + low);
            i += 2;
        }
        if (!soft_break)
            out += "\r\n";
    }
    return out;
}

const char* const kHeaderNames[] = {"Date: ",
                                    "From: ",
                                    "To: ",
                                    "Subject:",
                                    "Message-ID: <",
                                    "MIME-Version: 1.0",
                                    "Content-Type: text/plain; charset=",
                                    "Content-Transfer-Encoding: "};
const char* const kCharsets[] = {"utf-8", "iso-8859-1", "windows-1252"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> parts = split_at_zero(std::string(reinterpret_cast<const char*>(data), size), 4);
    std::string sender = parts[1].empty() ? "forms@example.org" : parts[1];
    if (address_problem(sender))
        return 0;
    std::vector<std::string> recipients;
    for (const std::string& entry : split_recipients(parts[2]))
        if (!address_problem(entry))
            recipients.push_back(entry);
    if (recipients.empty())
        recipients.push_back("webmaster@example.org");

    MailHeaders headers;
    headers.date = RequestTime{2026, 3, 3, 2, 14, 5, 9, 60};
    headers.from = sender;
    headers.to = recipients;
    headers.subject = parts[0];
    headers.message_id = make_message_id("fuzz.1", sender);
    headers.charset = kCharsets[size % 3];
    std::string mail = compose_message(headers, parts[3]);

    size_t blank = mail.find("\r\n\r\n");
    require(blank != std::string::npos);
    std::vector<std::string> header_lines = lines_of(mail.substr(0, blank + 2));
    std::string body = mail.substr(blank + 4);
    for (const std::string& line : lines_of(mail)) {
        require(line.size() <= 998);
        require(line.find_first_of("\r\n") == std::string::npos);
    }

    size_t next_header = 0;
    bool in_subject = false;
    for (const std::string& line : header_lines) {
        require(!line.empty());
        if (line[0] == ' ' || line[0] == '\t') {
            require(next_header > 0);
        } else {
            require(next_header < 8 &&
                    line.compare(0, std::string(kHeaderNames[next_header]).size(), kHeaderNames[next_header]) == 0);
            in_subject = next_header == 3;
            ++next_header;
        }
        if (in_subject)
            require(line.size() <= 78);
    }
    require(next_header == 8);

    std::string text = normalize_line_ends(parts[3]);
    if (!text.empty() && text.back() != '\n')
        text += "\r\n";
    bool quoted = header_lines.back() == "Content-Transfer-Encoding: quoted-printable";
    require(quoted || header_lines.back() == "Content-Transfer-Encoding: 8bit");
    require(quoted == needs_quoted_printable(text));
    require((quoted ? undo_quoted_printable(body) : body) == text);
    return 0;
}
