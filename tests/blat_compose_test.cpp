/*
 * Checks how a mail is composed: dates, folded and encoded headers, line ends, body encodings,
 * attachments and boundaries. Many tests run a table of cases against exact text. Where the exact
 * form matters less, small decoders written here turn the output back and compare it with the
 * input, so that an encoder is not tested by its own counterpart. typical_headers supplies the
 * mail that the whole-message tests start from, and the attachment tests in the second namespace
 * use the helpers of the first.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blat/compose.h"

namespace {

// Splits at CR LF and drops it. A last line without CR LF counts, but a final CR LF adds no empty
// line: "a\r\nb" and "a\r\nb\r\n" both give two lines, and an empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        // After a last line without CR LF this lands two past the end, which also stops the loop.
        start = end + 2;
    }
    return lines;
}

// Takes one run of base64 and stops at the first padding sign. Line ends must be removed
// beforehand, as they are not in the alphabet and would be taken for digits.
std::string unbase64(const std::string& text) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=')
            break;
        // Old bits are never cleared; they move up and the mask below drops them. For "YW" the
        // value is 24 * 64 + 22 = 1558 with 12 bits, and 1558 >> 4 is 97, the letter a.
        value = (value << 6) | static_cast<unsigned>(alphabet.find(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xFF);
        }
    }
    return out;
}

// Decodes a Subject header made of B encoded-words, checking each word's
// form and size on the way.
std::string decode_encoded_words(const std::string& header, const std::string& charset) {
    std::string rest = header.substr(std::string("Subject:").size());
    std::string prefix = "=?" + charset + "?B?";
    std::string out;
    size_t pos = 0;
    // Whatever stands between two words is skipped, as a mail reader ignores the fold between
    // neighbouring encoded-words. Real text left there would be lost from the result, and the
    // caller's comparison would then fail.
    while ((pos = rest.find(prefix, pos)) != std::string::npos) {
        // Base64 has no question mark, so the first "?=" after the prefix ends the word. The 75
        // characters include the prefix and this ending.
        size_t end = rest.find("?=", pos + prefix.size());
        EXPECT_NE(end, std::string::npos);
        EXPECT_LE(end + 2 - pos, 75u) << "an encoded-word is at most 75 characters";
        out += unbase64(rest.substr(pos + prefix.size(), end - pos - prefix.size()));
        pos = end + 2;
    }
    return out;
}

std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

// The 78 characters are those of a line without its CR LF.
void expect_short_lines(const std::string& header) {
    for (const std::string& line : lines_of(header))
        EXPECT_LE(line.size(), 78u) << "line: " << line;
}

TEST(BlatCompose, DateInEnglishWithItsZone) {
    // The values are year, month, day, weekday from Sunday as 0, hour, minute, second and the zone
    // in minutes. The weekday is printed as given and not worked out: 9 July 2026 is a Thursday,
    // yet a 0 must give "Sun". A zone of -330 minutes becomes -0530, 765 becomes +1245, and a leap
    // second stays 60.
    struct Case {
        RequestTime time;
        const char* want;
    } cases[] = {
        {{2026, 3, 3, 2, 14, 5, 9, 60}, "Tue, 03 Mar 2026 14:05:09 +0100"},
        {{1999, 12, 31, 5, 23, 59, 60, 0}, "Fri, 31 Dec 1999 23:59:60 +0000"},
        {{2026, 1, 1, 4, 0, 0, 0, -330}, "Thu, 01 Jan 2026 00:00:00 -0530"},
        {{2026, 7, 9, 0, 12, 30, 0, 765}, "Sun, 09 Jul 2026 12:30:00 +1245"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(format_date(c.time), c.want);
    }
}

TEST(BlatCompose, PlainSubjectsStayReadableAndFoldAtSpaces) {
    // CR and LF each become a space, so a subject cannot begin a header of its own. In the long
    // case the name takes 9 characters and ten words take 69, which fills the 78 exactly. Trailing
    // spaces stay behind "tail", since a folded line of nothing but blanks must not arise.
    struct Case {
        const char* name;
        std::string subject;
        std::string want;
    } cases[] = {
        {"short", "Hello!", "Subject: Hello!\r\n"},
        {"empty", "", "Subject: \r\n"},
        {"control bytes become spaces", "a\r\nBcc: x@y\tz", "Subject: a  Bcc: x@y z\r\n"},
        {"long one folds", "word01 word02 word03 word04 word05 word06 word07 word08 word09 word10 word11 word12 word13",
         "Subject: word01 word02 word03 word04 word05 word06 word07 word08 word09 word10\r\n"
         " word11 word12 word13\r\n"},
        {"trailing spaces stay on the last line", std::string(66, 'x') + " tail   ",
         "Subject: " + std::string(66, 'x') + "\r\n tail   \r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got = subject_header(c.subject, "utf-8");
        EXPECT_EQ(got, c.want);
        expect_short_lines(got);
    }
}

TEST(BlatCompose, SubjectsThatNeedEncodedWordsDecodeToTheSameBytes) {
    // Apart from bytes beyond ASCII, two plain subjects need encoding: one that a reader would
    // itself decode as an encoded-word, and one without a space to fold at. The 40-letter charset
    // name leaves little room: its frame takes 47 of the 75 characters, so 28 digits remain, or 21
    // bytes in each word.
    struct Case {
        const char* name;
        std::string subject;
        std::string charset;
    } cases[] = {
        {"accents",
         "Gr\xc3\xbc\xc3\x9f"
         "e aus K\xc3\xb6ln",
         "utf-8"},
        {"long and multibyte", std::string(40, 'a') + repeat("\xe2\x82\xac", 60), "utf-8"},  // euro signs
        {"four-byte sequences", repeat("\xf0\x9f\x98\x80", 40), "utf-8"},
        {"single-byte charset", "caf\xe9 cr\xe8me br\xfbl\xe9" + std::string(80, '\xe9'), "iso-8859-1"},
        {"looks like an encoded-word", "=?utf-8?B?SGk=?=", "utf-8"},
        {"a word too long to fold", std::string(100, 'z'), "utf-8"},
        {"long charset name", "\xc3\xa9" + std::string(50, 'e'), std::string(40, 'c')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got = subject_header(c.subject, c.charset);
        EXPECT_EQ(got.compare(0, 9, "Subject: "), 0) << got;
        EXPECT_EQ(decode_encoded_words(got, c.charset), c.subject) << got;
        expect_short_lines(got);
        if (c.charset == "utf-8") {
            // No word may start inside a UTF-8 sequence.
            std::string prefix = "=?utf-8?B?";
            for (size_t pos = 0; (pos = got.find(prefix, pos)) != std::string::npos; pos += prefix.size()) {
                // Four digits give up to three bytes, enough to see the word's first one.
                std::string first = unbase64(got.substr(pos + prefix.size(), 4));
                ASSERT_FALSE(first.empty());
                // A continuation byte has the form 10xxxxxx, so its top two bits give 80. In the
                // euro sign E2 82 AC, a word may start at E2 but not at 82 or AC.
                EXPECT_NE(static_cast<unsigned char>(first[0]) & 0xC0, 0x80) << got;
            }
        }
    }
}

// Each address has 22 characters, so "To: " with three of them and their commas makes 75; a fourth
// would not fit in 78. The comma stays at the end of the line and the space after it begins the
// next one.
TEST(BlatCompose, AddressHeadersFoldAfterCommas) {
    std::string out;
    std::string value;
    for (int i = 0; i < 6; ++i)
        value += (i ? ", " : "") + std::string("recipient") + std::to_string(i) + "@example.org";
    EXPECT_TRUE(fold_header("To", value, &out));
    EXPECT_EQ(out,
              "To: recipient0@example.org, recipient1@example.org, recipient2@example.org,\r\n"
              " recipient3@example.org, recipient4@example.org, recipient5@example.org\r\n");
    std::string long_one;
    // An address that cannot be folded is not cut or dropped: the header is written whole, and
    // false tells the caller that a line is too long.
    EXPECT_FALSE(fold_header("To", std::string(100, 'a') + "@x", &long_one));
    EXPECT_EQ(long_one, "To: " + std::string(100, 'a') + "@x\r\n");
}

TEST(BlatCompose, EveryLineEndBecomesCrLf) {
    // A CR directly before a LF belongs to it; any other CR or LF is a line end of its own.
    // "a\r\r\nb\n\rc" thus has four: CR, CR LF, LF and CR.
    struct Case {
        const char* name;
        std::string in;
        std::string want;
    } cases[] = {
        {"LF", "a\nb\n", "a\r\nb\r\n"},
        {"CR", "a\rb\r", "a\r\nb\r\n"},
        {"CR LF kept once", "a\r\nb\r\n", "a\r\nb\r\n"},
        {"mixed", "a\r\r\nb\n\rc", "a\r\n\r\nb\r\n\r\nc"},
        {"LF CR is two line ends", "a\n\rb", "a\r\n\r\nb"},
        {"blank lines", "\n\n", "\r\n\r\n"},
        {"nothing", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(normalize_line_ends(c.in), c.want);
    }
}

TEST(BlatCompose, WhenTheBodyGoesQuotedPrintable) {
    // A mail line may hold 998 bytes besides its CR LF, so 999 is the first length that needs
    // encoding, with or without a line end. Bytes beyond ASCII alone do not, as such a body can go
    // as 8bit. The NUL case gives its length, because a plain literal would end at the NUL.
    struct Case {
        const char* name;
        std::string body;
        bool want;
    } cases[] = {
        {"plain", "hello\r\n", false},
        {"8-bit bytes", "gr\xc3\xbc\xc3\x9f\r\n", false},
        {"998-byte line", std::string(998, 'x') + "\r\n", false},
        {"999-byte line", std::string(999, 'x') + "\r\n", true},
        {"999 bytes without a line end", std::string(999, 'x'), true},
        {"long line after short ones", "a\r\n" + std::string(1200, 'y') + "\r\nb\r\n", true},
        {"NUL byte", std::string("a\0b\r\n", 5), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(needs_quoted_printable(c.body), c.want);
    }
}

TEST(BlatCompose, QuotedPrintable) {
    // An encoded line has at most 76 characters, with the "=" of a soft break among them, so 75 x
    // fit before it. After 74 x, "=FF" would reach 77 and moves down whole. A blank is encoded
    // only at the end of a line, where a mail system on the way might strip it. A lone dot stays
    // as it is, so dot stuffing is no part of this step.
    struct Case {
        const char* name;
        std::string in;
        std::string want;
    } cases[] = {
        {"plain text stays", "Hello, world.\r\n", "Hello, world.\r\n"},
        {"equals, NUL and 8-bit", std::string("a=b\0\xc3\xa9\r\n", 8), "a=3Db=00=C3=A9\r\n"},
        {"trailing white space is encoded", "a b \r\nc\t\r\n", "a b=20\r\nc=09\r\n"},
        {"long line breaks softly", std::string(80, 'x') + "\r\n",
         std::string(75, 'x') + "=\r\n" + std::string(5, 'x') + "\r\n"},
        {"no encoded byte is split", std::string(74, 'x') + "\xff" + "\r\n", std::string(74, 'x') + "=\r\n=FF\r\n"},
        {"a lone dot line stays", ".\r\n", ".\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got = quoted_printable(c.in);
        EXPECT_EQ(got, c.want);
        for (const std::string& line : lines_of(got))
            EXPECT_LE(line.size(), 76u);
    }
}

// There is no Reply-To here: a test that wants one sets it on its copy, and the other whole mails
// show that no empty header appears without it.
MailHeaders typical_headers() {
    MailHeaders headers;
    headers.date = {2026, 3, 3, 2, 14, 5, 9, 60};
    headers.from = "forms@example.org";
    headers.to = {"a@example.org", "b@example.org"};
    headers.subject = "Hello!";
    headers.message_id = "tok.1@example.org";
    headers.charset = "utf-8";
    return headers;
}

// The body comes with a bare LF and no final line end; the mail must have CR LF at both places.
// The text is pure ASCII and is still declared as 8bit.
TEST(BlatCompose, WholeMessage) {
    EXPECT_EQ(compose_message(typical_headers(), "line one\nline two"),
              "Date: Tue, 03 Mar 2026 14:05:09 +0100\r\n"
              "From: forms@example.org\r\n"
              "To: a@example.org, b@example.org\r\n"
              "Subject: Hello!\r\n"
              "Message-ID: <tok.1@example.org>\r\n"
              "MIME-Version: 1.0\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "Content-Transfer-Encoding: 8bit\r\n"
              "\r\n"
              "line one\r\n"
              "line two\r\n");
}

TEST(BlatCompose, ReplyToFollowsFrom) {
    // The header must stand between From and To, and the rest of the mail must not change.
    MailHeaders headers = typical_headers();
    headers.reply_to = "visitor@example.net";
    EXPECT_EQ(compose_message(headers, "hi\n"),
              "Date: Tue, 03 Mar 2026 14:05:09 +0100\r\n"
              "From: forms@example.org\r\n"
              "Reply-To: visitor@example.net\r\n"
              "To: a@example.org, b@example.org\r\n"
              "Subject: Hello!\r\n"
              "Message-ID: <tok.1@example.org>\r\n"
              "MIME-Version: 1.0\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "Content-Transfer-Encoding: 8bit\r\n"
              "\r\n"
              "hi\r\n");
}

TEST(BlatCompose, WholeMessageQuotedPrintableAndEmpty) {
    // The length of 5 counts the NUL and the LF. One NUL is enough to change the encoding named in
    // the header and the body together.
    std::string qp = compose_message(typical_headers(), std::string("nul\0\n", 5));
    EXPECT_NE(qp.find("Content-Transfer-Encoding: quoted-printable\r\n\r\nnul=00\r\n"), std::string::npos) << qp;
    std::string empty = compose_message(typical_headers(), "");
    // The last 8 characters are "8bit" and two CR LF, so an empty body does not gain a line end of
    // its own.
    EXPECT_EQ(empty.substr(empty.size() - 8), "8bit\r\n\r\n") << "headers and the blank line, no body";
}

// A domain with a space or an underscore, or one that starts with a hyphen, is not taken over: the
// id then ends in "localhost", as it does for a sender without any domain.
TEST(BlatCompose, MessageIdTakesTheSendersDomain) {
    EXPECT_EQ(make_message_id("t1", "forms@example.org"), "t1@example.org");
    EXPECT_EQ(make_message_id("t1", "forms"), "t1@localhost");
    EXPECT_EQ(make_message_id("t1", "a@b@ex ample"), "t1@localhost");
    EXPECT_EQ(make_message_id("t1", "forms@mail_1.example.org"), "t1@localhost");
    EXPECT_EQ(make_message_id("t1", "forms@-example.org"), "t1@localhost");
}

}  // namespace

namespace {

// The bytes 0 to 255 in order, so NUL, CR, LF, quotes and percent signs are all among them.
std::string every_byte_value() {
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes += static_cast<char>(i);
    return bytes;
}

// The empty line before each delimiter is no slip: in MIME the CR LF right before a delimiter
// belongs to the delimiter, so a part keeps its own last line end. The bytes 00 FF give the digits
// A, P and 8 and one padding sign.
TEST(BlatAttachments, ASmallMailByteForByte) {
    MailHeaders headers = typical_headers();
    std::vector<Attachment> files = {{"a.txt", "abc"}, {"b.bin", std::string("\0\xff", 2)}};
    EXPECT_EQ(compose_message_with_attachments(headers, "Name = Bob\n", files, "tok"),
              "Date: Tue, 03 Mar 2026 14:05:09 +0100\r\n"
              "From: forms@example.org\r\n"
              "To: a@example.org, b@example.org\r\n"
              "Subject: Hello!\r\n"
              "Message-ID: <tok.1@example.org>\r\n"
              "MIME-Version: 1.0\r\n"
              "Content-Type: multipart/mixed; boundary=\"=_tok_00000000\"\r\n"
              "Content-Transfer-Encoding: 8bit\r\n"
              "\r\n"
              "--=_tok_00000000\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "Content-Transfer-Encoding: 8bit\r\n"
              "\r\n"
              "Name = Bob\r\n"
              "\r\n"
              "--=_tok_00000000\r\n"
              "Content-Type: text/plain\r\n"
              "Content-Disposition: attachment; filename=\"a.txt\"\r\n"
              "Content-Transfer-Encoding: base64\r\n"
              "\r\n"
              "YWJj\r\n"
              "\r\n"
              "--=_tok_00000000\r\n"
              "Content-Type: application/octet-stream\r\n"
              "Content-Disposition: attachment; filename=\"b.bin\"\r\n"
              "Content-Transfer-Encoding: base64\r\n"
              "\r\n"
              "AP8=\r\n"
              "\r\n"
              "--=_tok_00000000--\r\n");
}

TEST(BlatAttachments, AGivenTypeStandsInsteadOfTheOneItsNameNames) {
    // The third value is the type. The first file's name and its first bytes both speak for a PDF,
    // yet the given type wins; an empty type falls back to the name.
    std::vector<Attachment> files = {{"scan.pdf", "%PDF-", "image/png"}, {"notes.txt", "x", ""}};
    std::string mail = compose_message_with_attachments(typical_headers(), "x\n", files, "tok");
    EXPECT_NE(mail.find("Content-Type: image/png\r\nContent-Disposition: attachment; filename=\"scan.pdf\""),
              std::string::npos)
        << mail;
    EXPECT_EQ(mail.find("application/pdf"), std::string::npos) << mail;
    EXPECT_NE(mail.find("Content-Type: text/plain\r\nContent-Disposition: attachment; filename=\"notes.txt\""),
              std::string::npos)
        << mail;
}

// Splits a mail with attachments at its boundary, as a reader would, and
// checks what each part holds.
TEST(BlatAttachments, EachPartDecodesToWhatWasGiven) {
    std::string text = std::string(1200, 'q') + "\nline two\n";  // a long line: quoted-printable
    // An empty file must still get a part of its own, and the large one, 10,240 bytes, fills many
    // base64 lines.
    std::vector<Attachment> files = {
        {"every-byte.bin", every_byte_value()}, {"empty.txt", ""}, {"large.pdf", repeat(every_byte_value(), 40)}};
    std::string mail = compose_message_with_attachments(typical_headers(), text, files, "0123.abcd");
    std::string marker = "boundary=\"";
    size_t at = mail.find(marker);
    ASSERT_NE(at, std::string::npos) << mail.substr(0, 400);
    std::string boundary = mail.substr(at + marker.size(), mail.find('"', at + marker.size()) - at - marker.size());
    EXPECT_EQ(boundary, "=_0123.abcd_00000000");
    EXPECT_NE(mail.find("Content-Transfer-Encoding: 7bit\r\n\r\n--"), std::string::npos)
        << "a quoted-printable text part leaves the whole 7bit";

    // The delimiter begins with the CR LF before it, so that a part is cut without that line end.
    std::string delimiter = "\r\n--" + boundary;
    // Points at the second CR LF of the blank line after the headers. The first delimiter then
    // matches the same text as the later ones, and its part needs no special case.
    size_t body = mail.find("\r\n\r\n") + 2;
    ASSERT_EQ(mail.compare(body, delimiter.size(), delimiter), 0) << "the body starts with the first delimiter";
    std::vector<std::string> parts;
    size_t start = body + delimiter.size();
    // After a delimiter comes either CR LF, which opens a part, or "--", which closes the mail.
    // The loop leaves with `start` at that "--", so the check below also proves that nothing
    // follows it.
    for (;;) {
        size_t end = mail.find(delimiter, start);
        ASSERT_NE(end, std::string::npos);
        ASSERT_EQ(mail.compare(start, 2, "\r\n"), 0);
        parts.push_back(mail.substr(start + 2, end - start - 2));
        start = end + delimiter.size();
        if (mail.compare(start, 2, "--") == 0)
            break;
    }
    EXPECT_EQ(mail.substr(start), "--\r\n");
    ASSERT_EQ(parts.size(), 4u);

    std::string text_head = parts[0].substr(0, parts[0].find("\r\n\r\n") + 4);
    EXPECT_EQ(text_head,
              "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n");
    // The line ends are made uniform before the encoding; the other way round, a bare LF in the
    // text would not be seen as a line end in the same way.
    EXPECT_EQ(parts[0].substr(text_head.size()), quoted_printable(normalize_line_ends(text)));

    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].name);
        const std::string& part = parts[i + 1];
        size_t blank = part.find("\r\n\r\n");
        ASSERT_NE(blank, std::string::npos);
        // Keeps the CR LF of the last header, so that the searches below can ask for a whole line
        // wherever it stands.
        std::string head = part.substr(0, blank + 2);
        EXPECT_NE(head.find(std::string("Content-Type: ") + content_type_for(files[i].name) + "\r\n"),
                  std::string::npos)
            << head;
        EXPECT_NE(head.find("filename=\"" + files[i].name + "\""), std::string::npos) << head;
        EXPECT_NE(head.find("Content-Transfer-Encoding: base64\r\n"), std::string::npos) << head;
        std::string encoded;
        std::vector<std::string> lines = lines_of(part.substr(blank + 4));
        for (size_t l = 0; l < lines.size(); ++l) {
            EXPECT_LE(lines[l].size(), 76u);
            if (l + 1 < lines.size()) {
                EXPECT_EQ(lines[l].size(), 76u) << "only the last line is shorter";
            }
            // The lines are joined before decoding, because unbase64 takes no line ends.
            encoded += lines[l];
        }
        EXPECT_EQ(unbase64(encoded), files[i].bytes);
    }
}

TEST(BlatAttachments, Base64InLinesOf76) {
    // The sizes lie around the edges of a group of 3 bytes and of a line of 57, which makes 76
    // digits. 1000 bytes are cut from a run of 1024.
    for (size_t size : {0, 1, 2, 3, 56, 57, 58, 114, 115, 1000}) {
        SCOPED_TRACE(size);
        std::string bytes = repeat(every_byte_value(), 4).substr(0, size);
        std::string got = base64_lines(bytes);
        std::vector<std::string> lines = lines_of(got);
        // Rounds up: 57 bytes give one line, 58 give 114 / 57 = 2, and no bytes give none.
        EXPECT_EQ(lines.size(), (size + 56) / 57);
        std::string joined;
        for (size_t l = 0; l < lines.size(); ++l) {
            // The last line holds what is left, in groups of four digits. Of 58 bytes one is left,
            // and (1 + 2) / 3 * 4 makes 4 digits, two of them padding.
            EXPECT_EQ(lines[l].size(), l + 1 < lines.size() ? 76u : (size - l * 57 + 2) / 3 * 4);
            joined += lines[l];
        }
        EXPECT_TRUE(got.empty() || got.compare(got.size() - 2, 2, "\r\n") == 0);
        EXPECT_EQ(unbase64(joined), bytes);
    }
}

TEST(BlatAttachments, ContentTypeFromTheExtensionIgnoringCase) {
    // Only what follows the last dot counts, so "report.pdf.exe" is no PDF and "archive.tar.gz" is
    // judged by "gz". A name without a dot has no extension, even if it reads "pdf". Anything not
    // known gets the general binary type.
    struct Case {
        const char* name;
        const char* want;
    } cases[] = {
        {"notes.txt", "text/plain"},
        {"list.CSV", "text/csv"},
        {"report.pdf", "application/pdf"},
        {"photo.png", "image/png"},
        {"photo.jpg", "image/jpeg"},
        {"photo.JPEG", "image/jpeg"},
        {"anim.gif", "image/gif"},
        {"pic.webp", "image/webp"},
        {"letter.doc", "application/msword"},
        {"letter.Docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"sheet.xls", "application/vnd.ms-excel"},
        {"sheet.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"text.odt", "application/vnd.oasis.opendocument.text"},
        {"sheet.ods", "application/vnd.oasis.opendocument.spreadsheet"},
        {"files.zip", "application/zip"},
        {"archive.tar.gz", "application/octet-stream"},
        {"pdf", "application/octet-stream"},
        {"trailing.", "application/octet-stream"},
        {"report.pdf.exe", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(content_type_for(c.name), c.want);
    }
}

// Undoes one section's percent-encoding, which must hold whole %XX only.
std::string undo_percent(const std::string& text) {
    std::string bytes;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            bytes += text[i];
            continue;
        }
        // EXPECT_LT notes the failure but does not stop, so the break below keeps the digits from
        // being read past the end.
        EXPECT_LT(i + 2, text.size()) << "a %XX cut at the end of a section: " << text;
        if (i + 2 >= text.size())
            break;
        bytes += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        // Steps over the two digits; the loop itself steps over the percent sign.
        i += 2;
    }
    return bytes;
}

// Undoes the quoting or the RFC 2231 sections, checking each line's length.
std::string decode_disposition(const std::string& header) {
    std::string out;
    for (const std::string& line : lines_of(header)) {
        EXPECT_LE(line.size(), 78u) << line;
        // A long name leaves the first line with nothing but the disposition, so a line without
        // "filename" is passed over.
        size_t name = line.find("filename");
        if (name == std::string::npos)
            continue;
        size_t equals = line.find('=', name);
        std::string value = line.substr(equals + 1);
        // A semicolon ends a section that has another after it, and is no part of the name.
        if (!value.empty() && value.back() == ';')
            value.pop_back();
        // A star right before the equals sign marks a percent-encoded value; without it the value
        // stands in quotes and is taken as it is.
        if (line[equals - 1] != '*') {
            EXPECT_EQ(value.front(), '"');
            EXPECT_EQ(value.back(), '"');
            out += value.substr(1, value.size() - 2);
            continue;
        }
        // The charset and its two quote marks, 7 characters, stand before the first section's text
        // only; left in, they would become part of the name.
        if (value.compare(0, 7, "utf-8''") == 0)
            value.erase(0, 7);
        out += undo_percent(value);
    }
    return out;
}

TEST(BlatAttachments, FileNamesPlainOrEncoded) {
    // The long plain name needs 66 characters with its quotes, too many after the first 32 but few
    // enough for a line of its own. A quote, a backslash, a percent sign or a control byte sends
    // the name to the encoded form, where a space becomes %20. The cases without an exact header
    // depend on where the sections are cut, so they are checked by decoding.
    struct Case {
        const char* name;
        std::string file_name;
        std::string want;  // the exact header, or empty to check only that it decodes
    } cases[] = {
        {"plain", "report.pdf", "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"},
        {"spaces and punctuation", "my report (final); v2.pdf",
         "Content-Disposition: attachment; filename=\"my report (final); v2.pdf\"\r\n"},
        {"plain but long: its own line", std::string(50, 'n') + ".txt",
         "Content-Disposition: attachment;\r\n filename=\"" + std::string(50, 'n') + ".txt\"\r\n"},
        {"UTF-8",
         "\xc3\x9c"
         "ber uns.pdf",
         "Content-Disposition: attachment; filename*=utf-8''%C3%9Cber%20uns.pdf\r\n"},
        {"a visitor's name as -attachname passes it", "Angebot-K\xc3\xb6ln.txt",
         "Content-Disposition: attachment; filename*=utf-8''Angebot-K%C3%B6ln.txt\r\n"},
        {"a quote", "say \"hi\".txt", "Content-Disposition: attachment; filename*=utf-8''say%20%22hi%22.txt\r\n"},
        {"a backslash", "a\\b.txt", "Content-Disposition: attachment; filename*=utf-8''a%5Cb.txt\r\n"},
        {"control bytes and percent", std::string("a\r\n%\0b", 6),
         "Content-Disposition: attachment; filename*=utf-8''a%0D%0A%25%00b\r\n"},
        {"long UTF-8 in sections", repeat("\xe2\x82\xac", 60) + ".pdf", ""},
        {"long plain without room in one line", std::string(200, 'x') + ".pdf", ""},
        {"every byte value", every_byte_value(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got = disposition_header(c.file_name);
        if (!c.want.empty()) {
            EXPECT_EQ(got, c.want);
        }
        EXPECT_EQ(got.compare(0, 32, "Content-Disposition: attachment;"), 0) << got;
        EXPECT_EQ(decode_disposition(got), c.file_name) << got;
        // A CR may stand only in a fold, with LF and a space after it, or at the very end. A line
        // end inside a file name thus cannot begin another header.
        for (size_t cr = got.find('\r'); cr != std::string::npos; cr = got.find('\r', cr + 1))
            EXPECT_TRUE(got.compare(cr, 3, "\r\n ") == 0 || cr + 2 == got.size()) << "only folded lines: " << got;
    }
}

TEST(BlatAttachments, BoundaryNeverInTheContent) {
    // The number at the end rises until no part holds "--" and the boundary, wherever in a line
    // that might be. In the third case the parts block 0 in one and 1 in the other, so 2 is taken.
    // A token is cut to 50 characters, which makes 2 + 50 + 1 + 8 = 61, within the 70 that MIME
    // allows.
    struct Case {
        const char* name;
        std::string token;
        std::vector<std::string> parts;
        std::string want;
    } cases[] = {
        {"nothing in the way", "tok", {"text", "QUJD"}, "=_tok_00000000"},
        {"the first one in the text", "tok", {"a\r\n--=_tok_00000000\r\nb", "QUJD"}, "=_tok_00000001"},
        {"two in the way, anywhere on a line", "tok", {"x--=_tok_00000001", "--=_tok_00000000--"}, "=_tok_00000002"},
        {"only letters, digits and dots of the token", "a b\"c\r\n.1", {""}, "=_abc.1_00000000"},
        {"a long token is cut", std::string(80, 't'), {""}, "=_" + std::string(50, 't') + "_00000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got = choose_boundary(c.token, c.parts);
        EXPECT_EQ(got, c.want);
        EXPECT_LE(got.size(), 70u);
        for (const std::string& part : c.parts)
            EXPECT_EQ(part.find("--" + got), std::string::npos);
    }
}

// What follows the last slash is the name, and a path without a slash is the name already; the
// spool's directories must not show in the mail.
TEST(BlatAttachments, NamedByTheBaseNameOfThePath) {
    EXPECT_EQ(base_name("/var/spool/tovanel/Tovanel1-1.files/report.pdf"), "report.pdf");
    EXPECT_EQ(base_name("report.pdf"), "report.pdf");
    EXPECT_EQ(base_name("./a/b"), "b");
}

}  // namespace
