/*
 * Checks a multipart parser that is fed a body in pieces and reports its parts through callbacks.
 * A recorder takes the callbacks, checks their order and writes them down as text, and decode adds
 * the final result, so that most tests compare one string. The order is begin, feed until the
 * pieces run out, then finish; within a part it is begin, data and end, unless a callback asks to
 * stop. The tests cover delimiters and near misses, header blocks, limits, what callbacks may ask,
 * and that the size of the pieces changes nothing.
 */
#include "request/multipart.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The bodies below and the helper part spell this boundary out, so a change here must be made
// there too. With its two dashes the delimiter is 10 bytes long.
const char kBoundary[] = "b0undary";

// What a caller asks of the parser at a given point.
struct Actions {
    // Zero asks for nothing, as parts are numbered from 1. Cases fill these fields by position, so
    // their order matters: {0, 0, 2, 0} skips part 2 after its first piece.
    size_t skip_at_begin = 0;    // part number
    size_t stop_at_begin = 0;    // part number
    size_t skip_after_data = 0;  // part number: skip after its first piece
    size_t stop_after_data = 0;  // part number: stop after its first piece
};

// Makes bytes readable in a failure message and keeps a part on one line. A tab becomes \x09 and
// 0xC3 becomes \xC3, while CR and LF get their short names. The backslash is doubled, so that a
// backslash and an r in the content cannot pass for a carriage return.
std::string shown(const std::string& bytes) {
    std::string out;
    // Taken as unsigned, so that bytes from 0x80 up land in the hex branch with their own value. A
    // negative char would be widened to an int and print as eight digits.
    for (unsigned char c : bytes) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Every callback, checked for order and written down as one line per part.
struct Recorder {
    Actions actions;
    std::string events;
    // Collects the content of the current part over all its pieces and is written out only when
    // the part ends or is stopped. So the events do not depend on how the content was split.
    std::string data;
    bool in_part = false;
    size_t number = 0;
    size_t pieces = 0;
    // Once set it stays set, and a callback that still comes is recorded as a fault.
    bool stopped = false;

    // A fault goes into the events instead of failing on the spot. No wanted text contains one, so
    // the comparison fails and shows between which parts it happened.
    void fault(const char* what) {
        events += std::string("FAULT: ") + what + "\n";
    }
};

// Writes the start of the part's line and leaves it open: the content and the line end follow from
// on_end, or from the stop.
MultipartAction on_begin(void* context, const MultipartPart& part) {
    Recorder* r = static_cast<Recorder*>(context);
    if (r->stopped)
        r->fault("callback after stop");
    if (r->in_part)
        r->fault("begin inside a part");
    // The bytes at name_length and filename_length must be NUL. The name may have a smaller strlen
    // than its length, which a NUL inside would cause, but not a greater one.
    if (std::strlen(part.name) > part.name_length || part.name[part.name_length] != '\0' ||
        part.filename[part.filename_length] != '\0')
        r->fault("length and terminator disagree");
    r->in_part = true;
    r->number = part.number;
    r->pieces = 0;
    r->data.clear();
    r->events += "#" + std::to_string(part.number);
    // A part without a name and one with an empty name are told apart by the flag, not by the
    // length. The same goes for the file name, where file="" stands for a name that was sent
    // empty.
    r->events += part.has_name ? " name=\"" + shown(std::string(part.name, part.name_length)) + "\"" : " no name";
    if (part.has_filename)
        r->events += " file=\"" + shown(std::string(part.filename, part.filename_length)) + "\"";
    if (part.content_type[0] != '\0')
        r->events += " type=\"" + shown(part.content_type) + "\"";
    if (part.transfer_encoding[0] != '\0')
        r->events += " encoding=\"" + shown(part.transfer_encoding) + "\"";
    if (part.extended_filename_only)
        r->events += " filename* only";
    if (part.content_in_header)
        r->events += " content in header";
    // No on_end follows a stop, so the line is closed here.
    if (r->actions.stop_at_begin == part.number) {
        r->stopped = true;
        r->events += " (stop)\n";
        return MultipartAction::Stop;
    }
    // The line stays open because a skipped part still gets its on_end. That adds data="", as no
    // content may arrive after the skip.
    if (r->actions.skip_at_begin == part.number) {
        r->events += " (skip)";
        return MultipartAction::SkipPart;
    }
    return MultipartAction::Continue;
}

// Pieces may have any length but zero, and an empty one is a fault. Both actions strike at the
// first piece of the part they name, which is a single byte when the body is fed byte by byte.
MultipartAction on_data(void* context, const char* bytes, size_t length) {
    Recorder* r = static_cast<Recorder*>(context);
    if (r->stopped)
        r->fault("callback after stop");
    if (!r->in_part)
        r->fault("data outside a part");
    if (length == 0)
        r->fault("empty piece");
    r->data.append(bytes, length);
    ++r->pieces;
    // Leaves in_part set, since the part gets no end after a stop. That is why decode asks for
    // stopped as well before it reports a part that never ended.
    if (r->actions.stop_after_data == r->number) {
        r->stopped = true;
        r->events += " data=\"" + shown(r->data) + "\" (stop)\n";
        return MultipartAction::Stop;
    }
    // A further piece of a skipped part would be added to data and show in the events.
    if (r->actions.skip_after_data == r->number)
        return MultipartAction::SkipPart;
    return MultipartAction::Continue;
}

// Closes the part's line. The words "broke off" mark a part whose content ran into the end of the
// body without a delimiter after it.
void on_end(void* context, bool broke_off) {
    Recorder* r = static_cast<Recorder*>(context);
    if (r->stopped)
        r->fault("callback after stop");
    if (!r->in_part)
        r->fault("end outside a part");
    r->in_part = false;
    r->events += " data=\"" + shown(r->data) + "\"" + (broke_off ? " broke off\n" : "\n");
}

// A refused part has neither begin nor end, so this must come while no part is open. The part
// keeps its number, and the next one goes on counting from it.
void on_refused(void* context, size_t number, MultipartStatus why) {
    Recorder* r = static_cast<Recorder*>(context);
    if (r->stopped)
        r->fault("callback after stop");
    if (r->in_part)
        r->fault("refusal inside a part");
    r->events += "#" + std::to_string(number) + " refused: " + multipart_status_text(why) + "\n";
}

// Names the broken part only for a body that broke off. Part 0 there means that it broke off in no
// part: in the first delimiter, or in a delimiter after the part before it had ended.
std::string describe(const MultipartResult& result) {
    std::string text = multipart_status_text(result.status);
    text += ", " + std::to_string(result.parts) + " parts";
    if (result.status == MultipartStatus::Truncated)
        text += ", in part " + std::to_string(result.broken_part);
    return text + ", at " + std::to_string(result.offset);
}

struct Decoded {
    std::string events;  // one line per part, then the result
    MultipartResult result;
    size_t feeds_after_done = 0;  // feeds made after one returned false
};

// Feeds the body in pieces of `chunk` bytes, each in a heap block of exactly
// its size, so that a sanitizer build catches a read past a piece.
Decoded decode(const std::string& body, size_t chunk, const std::string& boundary = kBoundary,
               const Actions& actions = Actions()) {
    // One parser serves all calls of decode, so multipart_begin has to clear whatever the body
    // before left in it. The recorder is new each time.
    static MultipartParser parser;
    Recorder recorder;
    recorder.actions = actions;
    MultipartCallbacks callbacks{&recorder, on_begin, on_data, on_end, on_refused};
    EXPECT_TRUE(multipart_begin(&parser, boundary.c_str(), callbacks));
    Decoded d;
    bool decoding = true;
    // The last piece may be shorter than the others. An empty body is never fed, and the result
    // then comes from finish alone. A chunk of 0 would never get through a body that is not empty.
    for (size_t at = 0; at < body.size(); at += chunk) {
        size_t length = std::min(chunk, body.size() - at);
        std::unique_ptr<char[]> piece(new char[length]);
        std::memcpy(piece.get(), body.data() + at, length);
        // Feeding goes on after the parser has said it is done, as a caller that must read its
        // input to the end would do. The later pieces must bring no callback and no change of the
        // result.
        if (!decoding)
            ++d.feeds_after_done;
        bool more = multipart_feed(&parser, piece.get(), length);
        if (!decoding && more)
            recorder.fault("decoding again after it ended");
        // Once false it stays false, so a later true from the parser is caught above as a fault.
        decoding = decoding && more;
    }
    d.result = multipart_finish(&parser);
    if (recorder.in_part && !recorder.stopped)
        recorder.fault("part never ended");
    d.events = recorder.events + describe(d.result);
    return d;
}

// The headers come without their last line end and the content is followed by CR LF, which belongs
// to the next delimiter and not to the content. So a caller has to add another part or the close
// delimiter, or the part counts as broken off with that CR LF in its data.
std::string part(const std::string& headers, const std::string& content) {
    return "--b0undary\r\n" + headers + "\r\n\r\n" + content + "\r\n";
}

// The name is put between the quotes as it is, so a name with a quote or backslash has to be built
// with part instead.
std::string field(const std::string& name, const std::string& content) {
    return part("Content-Disposition: form-data; name=\"" + name + "\"", content);
}

// Puts the body's length for "%END%" and the offset after its first close
// delimiter for "%CLOSE%".
std::string with_offsets(std::string text, const std::string& body, const std::string& boundary) {
    // The offset for %CLOSE% is where the close delimiter starts plus its length: for b0undary
    // that is 8 and four dashes, 12 bytes. It goes by the first such bytes in the body, so a case
    // whose content holds --b0undary--junk has to use %END%, as does one with no close delimiter.
    struct Token {
        const char* token;
        size_t offset;
    } tokens[] = {
        {"%END%", body.size()},
        {"%CLOSE%", body.find("--" + boundary + "--") + boundary.size() + 4},
    };
    for (const Token& t : tokens) {
        // Only the first place of each token is replaced, so a wanted text can use each token
        // once.
        size_t at = text.find(t.token);
        if (at != std::string::npos)
            text.replace(at, std::strlen(t.token), std::to_string(t.offset));
    }
    return text;
}

// A delimiter counts only at the start of a line, with nothing but bounded padding between it and
// the line end; otherwise its bytes are content, or preamble before the first part. The line end
// in front of it belongs to it, so content x\r\r keeps both carriage returns. A header line
// without a colon ends the headers, and from that line on everything is content. The close
// delimiter needs no line end after it, but a body that ends after an ordinary delimiter has
// broken off.
TEST(Multipart, DecodesBodiesAlikeInPiecesOfEverySize) {
    const std::string two_fields = field("a", "1") + field("b", "two words") + "--b0undary--";
    // The length is given because the bytes start with a NUL. The literal spells 12 bytes, and the
    // 13th is the NUL that ends it, which shows as the last \x00 in the wanted data.
    const std::string binary("\0\x1A\r\x01--\n\r\r\n\xFF-", 13);
    struct Case {
        const char* name;
        std::string body;
        // One line per part and then the result. Quotes, backslashes and control bytes appear as
        // shown writes them, so they are escaped twice in these literals.
        std::string want;
        // Left out in nearly all cases. A case that sets its own boundary must also use it in its
        // body, since part and field write the default one.
        std::string boundary = kBoundary;
    } cases[] = {
        {"two fields", two_fields + "\r\n",
         "#1 name=\"a\" data=\"1\"\n#2 name=\"b\" data=\"two words\"\ncomplete, 2 parts, at %CLOSE%"},
        {"preamble and epilogue",
         "This is a preamble with --b0undary in it\r\nand a line --b0undar\r\n--b0undar\r\n" + field("a", "1") +
             "--b0undary--\r\nepilogue\r\n--b0undary\r\nContent-Disposition: form-data; name=\"late\"\r\n\r\nx",
         "#1 name=\"a\" data=\"1\"\ncomplete, 1 parts, at %CLOSE%"},
        {"bare line feeds",
         "--b0undary\nContent-Disposition: form-data; name=\"a\"\n\nline one\nline two\n--b0undary\n"
         "Content-Disposition: form-data; name=\"b\"\n\n\n--b0undary--\n",
         "#1 name=\"a\" data=\"line one\\nline two\"\n#2 name=\"b\" data=\"\"\ncomplete, 2 parts, at %CLOSE%"},
        {"transport padding",
         "--b0undary \t \r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--b0undary\t\r\n"
         "Content-Disposition: form-data; name=\"b\"\r\n\r\nw\r\n--b0undary-- \r\n",
         "#1 name=\"a\" data=\"v\"\n#2 name=\"b\" data=\"w\"\ncomplete, 2 parts, at %CLOSE%"},
        {"quoted boundary with a space", "--my boundary\r\n\r\nv\r\n--my boundary--",
         "#1 no name data=\"v\"\n"
         "complete, 1 parts, at %END%",
         "my boundary"},
        {"part without a disposition", part("Content-Type: text/plain", "v") + "--b0undary--",
         "#1 no name type=\"text/plain\" data=\"v\"\ncomplete, 1 parts, at %END%"},
        {"disposition without a name", part("Content-Disposition: form-data", "v") + "--b0undary--",
         "#1 no name data=\"v\"\ncomplete, 1 parts, at %END%"},
        {"disposition of another type",
         part("Content-Disposition: attachment; name=\"a\"; filename=\"f\"", "v") + "--b0undary--",
         "#1 no name data=\"v\"\ncomplete, 1 parts, at %END%"},
        {"no headers at all", "--b0undary\r\n\r\nv\r\n--b0undary--",
         "#1 no name data=\"v\"\ncomplete, 1 parts, at %END%"},
        {"empty and given file names",
         part("Content-Disposition: form-data; name=\"none\"; filename=\"\"\r\nContent-Type: application/octet-stream",
              "") +
             part("Content-Disposition: form-data; name=\"doc\"; filename=\"r\xC3\xA9port.pdf\"\r\n"
                  "Content-Type: application/pdf",
                  "%PDF") +
             "--b0undary--",
         "#1 name=\"none\" file=\"\" type=\"application/octet-stream\" data=\"\"\n"
         "#2 name=\"doc\" file=\"r\\xC3\\xA9port.pdf\" type=\"application/pdf\" data=\"%PDF\"\n"
         "complete, 2 parts, at %END%"},
        {"bare tokens", part("Content-Disposition: form-data; name=a; filename=my file.txt ", "v") + "--b0undary--",
         "#1 name=\"a\" file=\"my file.txt\" data=\"v\"\ncomplete, 1 parts, at %END%"},
        {"filename first, blanks around equals",
         part("Content-Disposition:form-data;filename = \"f\" ;  name =\"a\"", "v") + "--b0undary--",
         "#1 name=\"a\" file=\"f\" data=\"v\"\ncomplete, 1 parts, at %END%"},
        {"escapes in quotes",
         part("Content-Disposition: form-data; name=\"a\\\"b\\\\c\"; filename=\"C:\\Users\\ann\\x.txt\"", "v") +
             "--b0undary--",
         "#1 name=\"a\\\"b\\\\c\" file=\"C:\\\\Users\\\\ann\\\\x.txt\" data=\"v\"\ncomplete, 1 parts, at %END%"},
        {"quote sent as %22",
         part("Content-Disposition: form-data; name=\"say%22hi%22 100%\"; filename=\"a%22b\"", "v") + "--b0undary--",
         "#1 name=\"say\\\"hi\\\" 100%\" file=\"a%22b\" data=\"v\"\ncomplete, 1 parts, at %END%"},
        {"extended and repeated parameters",
         part("Content-Disposition: form-data; name*=utf-8''x; name=\"y\"; name=\"z\"; filename*=utf-8''q", "v") +
             "--b0undary--",
         "#1 name=\"y\" filename* only data=\"v\"\ncomplete, 1 parts, at %END%"},
        {"header names without case",
         part("CONTENT-DISPOSITION: FORM-DATA; NAME=\"a\"\r\ncontent-type:  TEXT/plain ; charset=x  ", "v") +
             "--b0undary--",
         "#1 name=\"a\" type=\"TEXT/plain ; charset=x\" data=\"v\"\ncomplete, 1 parts, at %END%"},
        {"folded header line",
         part("Content-Disposition: form-data;\r\n\tname=\"a\";\r\n  filename=\"f\"\r\nX-Other: 1", "v") +
             "--b0undary--",
         "#1 name=\"a\" file=\"f\" data=\"v\"\ncomplete, 1 parts, at %END%"},
        {"quote that does not end",
         part("Content-Disposition: form-data; name=\"abc; filename=\"f", "v") + "--b0undary--",
         "#1 name=\"abc; filename=\" data=\"v\"\ncomplete, 1 parts, at %END%"},
        {"binary content", field("f", binary) + "--b0undary--",
         "#1 name=\"f\" data=\"\\x00\\x1A\\r\\x01--\\n\\r\\r\\n\\xFF-\\x00\"\ncomplete, 1 parts, at %END%"},
        {"content ending in carriage returns", field("f", "x\r\r") + "--b0undary--",
         "#1 name=\"f\" data=\"x\\r\\r\"\ncomplete, 1 parts, at %END%"},
        {"delimiter-like content",
         field("f",
               "x--b0undary\r\n" + std::string("\r\n--b0undar") + "Y\r\n--b0undaryX\r\n--b0undary-x\r\n-\r\n-\n--") +
             "--b0undary--",
         "#1 name=\"f\" "
         "data=\"x--b0undary\\r\\n\\r\\n--b0undarY\\r\\n--b0undaryX\\r\\n--b0undary-x\\r\\n-\\r\\n-\\n--\"\n"
         "complete, 1 parts, at %END%"},
        {"text after the boundary and a blank",
         field("f", "x\r\n--b0undary junk\r\nContent-Disposition: form-data; name=\"hidden\"\r\n\r\nh") +
             "--b0undary--",
         "#1 name=\"f\" data=\"x\\r\\n--b0undary junk\\r\\nContent-Disposition: form-data; "
         "name=\\\"hidden\\\"\\r\\n\\r\\nh\"\ncomplete, 1 parts, at %END%"},
        {"text after padding", field("f", "x\r\n--b0undary \t x\n--b0undary\ty") + "--b0undary--",
         "#1 name=\"f\" data=\"x\\r\\n--b0undary \\x09 x\\n--b0undary\\x09y\"\ncomplete, 1 parts, at %END%"},
        {"text after the close delimiter", field("f", "x\r\n--b0undary--junk\r\ny") + field("g", "z") + "--b0undary--",
         "#1 name=\"f\" data=\"x\\r\\n--b0undary--junk\\r\\ny\"\n#2 name=\"g\" data=\"z\"\n"
         "complete, 2 parts, at %END%"},
        {"text after the close delimiter and padding", field("f", "x\n--b0undary-- \tjunk") + "--b0undary--",
         "#1 name=\"f\" data=\"x\\n--b0undary-- \\x09junk\"\ncomplete, 1 parts, at %END%"},
        {"three dashes", field("f", "x\r\n--b0undary---\r\ny") + "--b0undary--",
         "#1 name=\"f\" data=\"x\\r\\n--b0undary---\\r\\ny\"\ncomplete, 1 parts, at %END%"},
        {"a carriage return not before the line feed",
         field("f", "x\r\n--b0undary\ry\r\n--b0undary--\t\r-\r\n--b0undary \r") + "--b0undary--",
         "#1 name=\"f\" data=\"x\\r\\n--b0undary\\ry\\r\\n--b0undary--\\x09\\r-\\r\\n--b0undary \\r\"\n"
         "complete, 1 parts, at %END%"},
        {"padding at its bound",
         "--b0undary" + std::string(kMaxTransportPadding, ' ') + "\r\n\r\nv\r\n--b0undary--" +
             std::string(kMaxTransportPadding, '\t') + "\r\n",
         "#1 no name data=\"v\"\ncomplete, 1 parts, at %CLOSE%"},
        {"padding past its bound",
         field("f", "--b0undary" + std::string(kMaxTransportPadding + 1, ' ')) + "--b0undary--",
         "#1 name=\"f\" data=\"--b0undary" + std::string(kMaxTransportPadding + 1, ' ') +
             "\"\ncomplete, 1 parts, at %END%"},
        {"close delimiter past its padding bound",
         field("f", "x\n--b0undary--" + std::string(kMaxTransportPadding + 1, '\t')) + "--b0undary--",
         "#1 name=\"f\" data=\"x\\n--b0undary--" + shown(std::string(kMaxTransportPadding + 1, '\t')) +
             "\"\ncomplete, 1 parts, at %END%"},
        {"a first line with text after the boundary is preamble",
         "--b0undary x\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--b0undary--",
         "complete, 0 parts, at %END%"},
        {"a first close line with text after it is preamble",
         "--b0undary--x\r\n--b0undary\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--b0undary--",
         "#1 name=\"a\" data=\"v\"\ncomplete, 1 parts, at %END%"},
        {"a header line with text after the boundary",
         "--b0undary\r\nContent-Disposition: form-data; name=\"a\"\r\n--b0undary x\r\n\r\nv\r\n--b0undary--",
         "#1 name=\"a\" content in header data=\"--b0undary x\\r\\n\\r\\nv\"\ncomplete, 1 parts, at %END%"},
        {"a header line without a colon before the delimiter",
         "--b0undary\r\nContent-Disposition: form-data; name=\"comment\"\r\n\rXhello\r\n--b0undary--\r\n",
         "#1 name=\"comment\" content in header data=\"\\rXhello\"\ncomplete, 1 parts, at %CLOSE%"},
        {"a header line without a colon before the empty line",
         part("Content-Disposition: form-data; name=\"a\"\r\nnot a header\r\nX-After: 1", "v") + "--b0undary--",
         "#1 name=\"a\" content in header data=\"not a header\\r\\nX-After: 1\\r\\n\\r\\nv\"\n"
         "complete, 1 parts, at %END%"},
        {"a first line without a colon", "--b0undary\nhello\n\nworld\n--b0undary--",
         "#1 no name content in header data=\"hello\\n\\nworld\"\ncomplete, 1 parts, at %END%"},
        {"a line without a colon after a folded one",
         part("Content-Disposition: form-data;\r\n name=\"a\"\r\nrest", "v") + "--b0undary--",
         "#1 name=\"a\" content in header data=\"rest\\r\\n\\r\\nv\"\ncomplete, 1 parts, at %END%"},
        {"a quoted value ending the block before a line without a colon",
         "--b0undary\r\nContent-Disposition: form-data; name=\"a\"\r\nContent-Type: text/plain\r\nZ\r\n--b0undary--",
         "#1 name=\"a\" type=\"text/plain\" content in header data=\"Z\"\ncomplete, 1 parts, at %END%"},
        {"transfer encodings",
         part("Content-Disposition: form-data; name=\"a\"\r\nContent-Transfer-Encoding:  base64 ", "dg==") +
             part("Content-Disposition: form-data; name=\"b\"\r\ncontent-transfer-encoding: quoted-printable\r\n"
                  "Content-Transfer-Encoding: binary",
                  "v=3D") +
             "--b0undary--",
         "#1 name=\"a\" encoding=\"base64\" data=\"dg==\"\n#2 name=\"b\" encoding=\"quoted-printable\" "
         "data=\"v=3D\"\ncomplete, 2 parts, at %END%"},
        {"filename* without filename",
         part("Content-Disposition: form-data; name=\"f\"; filename*=utf-8''n%C3%A4me.txt", "v") +
             part("Content-Disposition: form-data; name=\"g\"; filename*=utf-8''x; filename=\"x\"", "w") +
             "--b0undary--",
         "#1 name=\"f\" filename* only data=\"v\"\n#2 name=\"g\" file=\"x\" data=\"w\"\ncomplete, 2 parts, at %END%"},
        {"ends in the close delimiter's padding", field("a", "1") + "--b0undary-- \t",
         "#1 name=\"a\" data=\"1\"\ncomplete, 1 parts, at %CLOSE%"},
        {"ends in the close delimiter's line end", field("a", "1") + "--b0undary--\r",
         "#1 name=\"a\" data=\"1\"\ncomplete, 1 parts, at %CLOSE%"},
        {"ends in a delimiter's padding", field("a", "1") + "--b0undary\t ",
         "#1 name=\"a\" data=\"1\"\nbody broke off, 1 parts, in part 0, at %END%"},
        {"ends in a delimiter's line end", field("a", "1") + "--b0undary \r",
         "#1 name=\"a\" data=\"1\"\nbody broke off, 1 parts, in part 0, at %END%"},
        {"header block ended by the delimiter",
         "--b0undary\r\nContent-Disposition: form-data; name=\"a\"\r\n--b0undary--",
         "#1 name=\"a\" data=\"\"\ncomplete, 1 parts, at %END%"},
        {"missing final boundary", field("a", "1") + field("b", "partial"),
         "#1 name=\"a\" data=\"1\"\n#2 name=\"b\" data=\"partial\\r\\n\" broke off\n"
         "body broke off, 2 parts, in part 2, at %END%"},
        {"ends inside a delimiter", field("a", "1") + "--b0und",
         "#1 name=\"a\" data=\"1\\r\\n--b0und\" broke off\nbody broke off, 1 parts, in part 1, at %END%"},
        {"ends after a whole delimiter", field("a", "1") + "--b0undary",
         "#1 name=\"a\" data=\"1\"\nbody broke off, 1 parts, in part 0, at %END%"},
        {"ends after a delimiter line", field("a", "1") + "--b0undary\r\n",
         "#1 name=\"a\" data=\"1\"\nbody broke off, 2 parts, in part 2, at %END%"},
        {"ends inside a header block", field("a", "1") + "--b0undary\r\nContent-Disposition: form-data; name=\"b",
         "#1 name=\"a\" data=\"1\"\nbody broke off, 2 parts, in part 2, at %END%"},
        {"close delimiter alone", "--b0undary--", "complete, 0 parts, at %END%"},
        {"close delimiter broken off", "--b0undary-", "body broke off, 0 parts, in part 0, at %END%"},
        {"no delimiter", "a=1&b=2", "no boundary found, 0 parts, at %END%"},
        {"empty body", "", "no boundary found, 0 parts, at %END%"},
        {"delimiter not at a line start", "x--b0undary\r\n\r\nv\r\nx--b0undary--",
         "no boundary found, 0 parts, at %END%"},
        {"longer boundary in the body", "--b0undary1\r\n\r\nv\r\n--b0undary1--",
         "no boundary found, 0 parts, at %END%"},
        {"boundary compared with case", "--B0UNDARY\r\n\r\nv\r\n--B0UNDARY--", "no boundary found, 0 parts, at %END%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A chunk longer than the body feeds it in one piece, and this result is held against the
        // wanted text first.
        Decoded whole = decode(c.body, c.body.size() + 1, c.boundary);
        EXPECT_EQ(whole.events, with_offsets(c.want, c.body, c.boundary));
        // Goes through all piece sizes from one byte up, so that piece ends fall inside
        // delimiters, padding, header names and line ends. The pieces are compared with the whole
        // body's events and not with the wanted text.
        for (size_t chunk = 1; chunk <= c.body.size(); ++chunk) {
            Decoded pieces = decode(c.body, chunk, c.boundary);
            // Ends the test at the first size that differs, instead of repeating the same failure
            // for hundreds of others.
            ASSERT_EQ(pieces.events, whole.events) << "in pieces of " << chunk << " bytes";
        }
    }
}

// A header block of `size` bytes (line ends included) and its empty line.
std::string header_block(size_t size, const char* line_end) {
    std::string first = "Content-Disposition: form-data; name=\"big\"";
    first += line_end;
    std::string pad_start = "X-Pad: ";
    std::string block = first + pad_start;
    // Pads the block to exactly size bytes. For 8192 with CR LF, the first line has 44 bytes,
    // "X-Pad: " has 7 and the line end 2, which leaves 8139 p. The size must not be below what
    // these take, or the unsigned subtraction wraps around.
    block += std::string(size - block.size() - std::strlen(line_end), 'p');
    // The first line end belongs to the block and is counted in size; the second is the empty line
    // and is not.
    return block + line_end + line_end;
}

// Exactly 8 KiB passes with either line end and a byte more does not. A refusal costs only that
// part: its content v appears nowhere, the next part is decoded as number 2, and both count in the
// total of a complete body.
TEST(Multipart, RefusesAPartWhoseHeaderBlockIsOver8KiB) {
    struct Case {
        const char* name;
        size_t size;
        const char* line_end;
        std::string want_first;
    } cases[] = {
        {"8 KiB with CR LF", kMaxPartHeaderBytes, "\r\n", "#1 name=\"big\" data=\"v\"\n"},
        {"8 KiB with LF", kMaxPartHeaderBytes, "\n", "#1 name=\"big\" data=\"v\"\n"},
        {"a byte more with CR LF", kMaxPartHeaderBytes + 1, "\r\n", "#1 refused: part header over 8 KiB\n"},
        {"a byte more with LF", kMaxPartHeaderBytes + 1, "\n", "#1 refused: part header over 8 KiB\n"},
        {"far more", 3 * kMaxPartHeaderBytes, "\r\n", "#1 refused: part header over 8 KiB\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body =
            "--b0undary\r\n" + header_block(c.size, c.line_end) + "v\r\n" + field("after", "w") + "--b0undary--";
        std::string want =
            c.want_first + "#2 name=\"after\" data=\"w\"\ncomplete, 2 parts, at " + std::to_string(body.size());
        // The sizes from 1 to 7 split line ends and delimiters, 4096 ends a piece inside the
        // header block, and the last feeds the body at once.
        for (size_t chunk : {size_t{1}, size_t{2}, size_t{7}, size_t{4096}, body.size()}) {
            SCOPED_TRACE("pieces of " + std::to_string(chunk));
            EXPECT_EQ(decode(body, chunk).events, want);
        }
    }
}

// There is no empty line here: the delimiter itself ends the headers, and the part has empty
// content.
TEST(Multipart, CountsAHeaderBlockThatADelimiterEndsWithoutItsLineEnd) {
    // The CR LF before the delimiter belongs to the delimiter.
    struct Case {
        const char* name;
        size_t size;
        std::string want_first;
    } cases[] = {
        {"8 KiB", kMaxPartHeaderBytes, "#1 no name data=\"\"\n"},
        {"a byte more", kMaxPartHeaderBytes + 1, "#1 refused: part header over 8 KiB\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // "X-Pad: " takes 7 bytes, so 8192 needs 8185 p. The block then fills the limit without
        // its line end, and the part passes although 8194 bytes stand before the dashes.
        std::string body = "--b0undary\r\nX-Pad: " + std::string(c.size - 7, 'p') + "\r\n--b0undary--";
        EXPECT_EQ(decode(body, 5).events, c.want_first + "complete, 1 parts, at " + std::to_string(body.size()));
    }
}

// Gives each part its own name and no content, which keeps a body of a thousand parts small.
std::string many_fields(size_t count) {
    std::string body;
    for (size_t i = 1; i <= count; ++i)
        body += field("f" + std::to_string(i), "");
    return body + "--b0undary--";
}

// Exactly kMaxParts parts are still a complete body. With more, the status tells of the excess,
// and the count stays at the parts that were decoded.
TEST(Multipart, StopsAfter1000Parts) {
    std::string thousand = many_fields(kMaxParts);
    Decoded d = decode(thousand, 4096);
    EXPECT_EQ(d.result.status, MultipartStatus::Complete);
    EXPECT_EQ(d.result.parts, kMaxParts);

    // Decoding ends at the delimiter line of part 1001, after part 1000 ends.
    std::string more = many_fields(kMaxParts + 100);
    // Both bodies are alike up to the delimiter after part 1000. Taking the close delimiter off
    // and putting a delimiter line on gives the offset where that line ends in the longer body.
    // Both happen to be 12 bytes long.
    size_t part_1001 = thousand.size() - std::strlen("--b0undary--") + std::strlen("--b0undary\r\n");
    for (size_t chunk : {size_t{1}, size_t{4096}, more.size()}) {
        SCOPED_TRACE("pieces of " + std::to_string(chunk));
        d = decode(more, chunk);
        // Cuts the events down to the last two parts and the result, so a failure does not print a
        // thousand lines.
        std::string last_lines = d.events.substr(d.events.rfind("#999 "));
        EXPECT_EQ(last_lines,
                  "#999 name=\"f999\" data=\"\"\n#1000 name=\"f1000\" data=\"\"\n"
                  "more than 1000 parts, 1000 parts, at " +
                      std::to_string(part_1001));
        // Dividing an offset by chunk gives the number of the piece it lies in, so this counts the
        // pieces after the one that completes the delimiter line. With 100 bytes, an end at 41 and
        // pieces of 10, that is 9 - 4 = 5. When the body is one piece it is 0.
        EXPECT_EQ(d.feeds_after_done, (more.size() - 1) / chunk - (part_1001 - 1) / chunk);
    }
}

// After a skip the parser passes over the rest of the part without data but still finds the next
// delimiter, so part 3 is decoded in full. After a stop the result holds the offset reached: the
// start of the content for a stop at begin, and one byte further for a stop after the first piece.
TEST(Multipart, DoesWhatTheCallbacksAsk) {
    const std::string body = field("a", "alpha") + field("b", "bravo") + field("c", "charlie") + "--b0undary--";
    const size_t content_of_b = body.find("bravo");
    const size_t content_of_c = body.find("charlie");
    struct Case {
        const char* name;
        Actions actions;
        std::string want;
    } cases[] = {
        {"skip at begin",
         {2, 0, 0, 0},
         "#1 name=\"a\" data=\"alpha\"\n#2 name=\"b\" (skip) data=\"\"\n#3 name=\"c\" data=\"charlie\"\n"
         "complete, 3 parts, at " +
             std::to_string(body.size())},
        {"skip after a piece",
         {0, 0, 2, 0},
         "#1 name=\"a\" data=\"alpha\"\n#2 name=\"b\" data=\"b\"\n#3 name=\"c\" data=\"charlie\"\n"
         "complete, 3 parts, at " +
             std::to_string(body.size())},
        {"stop at begin",
         {0, 2, 0, 0},
         "#1 name=\"a\" data=\"alpha\"\n#2 name=\"b\" (stop)\nstopped, 2 parts, at " + std::to_string(content_of_b)},
        {"stop after a piece",
         {0, 0, 0, 3},
         "#1 name=\"a\" data=\"alpha\"\n#2 name=\"b\" data=\"bravo\"\n#3 name=\"c\" data=\"c\" (stop)\n"
         "stopped, 3 parts, at " +
             std::to_string(content_of_c + 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fed byte by byte, so that the first piece of a part is known to be its first byte: b of
        // bravo, c of charlie. With larger pieces the wanted data and offsets would change.
        Decoded d = decode(body, 1, kBoundary, c.actions);
        EXPECT_EQ(d.events, c.want);
        // The rest is fed, and the recorder sees no callback for it.
        if (d.result.status == MultipartStatus::Stopped) {
            // Without this the case could pass with nothing fed after the stop, and the check for
            // late callbacks would prove nothing.
            EXPECT_GT(d.feeds_after_done, 0u);
        }
    }
}

// Each unit starts like a delimiter and then fails to be one, over and over. Bytes that could have
// begun a delimiter must come out as content, in their place and none lost, before the next
// attempt starts.
TEST(Multipart, PassesNearDelimitersInLongContentThrough) {
    struct Case {
        const char* name;
        std::string unit;
    } cases[] = {
        {"dashes on short lines", "\r\n-"},
        {"dashes after bare line feeds", "\n-"},
        {"delimiter cut one byte short", "\r\n--b0undar"},
        {"delimiter cut short without CR", "\n--b0undar"},
        {"whole delimiter then another byte", "\r\n--b0undaryz"},
        {"close delimiter then another byte", "\r\n--b0undary--z"},
        {"padding then another byte", "\r\n--b0undary \t z"},
        {"padding past its bound", "\n--b0undary" + std::string(kMaxTransportPadding + 1, ' ')},
        {"carriage returns", "\r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string content;
        // Repeats the unit up to at least 1 MiB, whole units only, so the content may be a little
        // longer.
        while (content.size() < (1u << 20))
            content += c.unit;
        std::string body = field("f", content) + "--b0undary--";
        for (size_t chunk : {size_t{1}, size_t{4096}, body.size()}) {
            SCOPED_TRACE("pieces of " + std::to_string(chunk));
            Decoded d = decode(body, chunk);
            EXPECT_EQ(d.events, "#1 name=\"f\" data=\"" + shown(content) + "\"\ncomplete, 1 parts, at " +
                                    std::to_string(body.size()));
        }
    }
}

// Feeds a length shorter than the buffer, with the missing bytes lying right behind it in memory.
// A parser that looked ahead would find the close delimiter and report a complete body.
TEST(Multipart, ReadsNoBytePastWhatItIsGiven) {
    static MultipartParser parser;
    Recorder recorder;
    MultipartCallbacks callbacks{&recorder, on_begin, on_data, on_end, on_refused};
    ASSERT_TRUE(multipart_begin(&parser, kBoundary, callbacks));
    // The bytes just past the length given would close the body.
    std::string body = field("a", "1") + "--b0undary--";
    // Leaves off the last 5 of the 12 bytes in --b0undary--, so what is given ends in --b0und, at
    // 66 of 71 bytes.
    size_t given = body.size() - 5;
    EXPECT_TRUE(multipart_feed(&parser, body.data(), given));
    // The line end and --b0und could still have become a delimiter. Only finish settles that they
    // are content, and they appear in the data of the part that broke off.
    MultipartResult result = multipart_finish(&parser);
    EXPECT_EQ(recorder.events + describe(result),
              "#1 name=\"a\" data=\"1\\r\\n--b0und\" broke off\nbody broke off, 1 parts, in part 1, at " +
                  std::to_string(given));
}

// The length must be from 1 to 70, and a CR or LF is refused, as a delimiter has to fit on one
// line.
TEST(Multipart, RefusesAnUnusableBoundary) {
    static MultipartParser parser;
    MultipartCallbacks callbacks{};
    struct Case {
        const char* name;
        std::string boundary;
        bool want;
    } cases[] = {
        {"seventy bytes", std::string(70, 'b'), true},
        {"empty", "", false},
        {"seventy-one bytes", std::string(71, 'b'), false},
        {"line feed", "a\nb", false},
        {"carriage return", "a\rb", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(multipart_begin(&parser, c.boundary.c_str(), callbacks), c.want);
        if (!c.want) {
            // The usable boundary comes first on the same parser, so a refused begin must not
            // leave that earlier state at work. Feeding is then refused, and finish reports that
            // no boundary was found.
            EXPECT_FALSE(multipart_feed(&parser, "--b\r\n", 5));
            EXPECT_EQ(multipart_finish(&parser).status, MultipartStatus::NoBoundaryFound);
        }
    }
}

// With the callbacks left null, parts are still counted and the offset is still right.
TEST(Multipart, WorksWithoutCallbacks) {
    static MultipartParser parser;
    MultipartCallbacks callbacks{};
    ASSERT_TRUE(multipart_begin(&parser, kBoundary, callbacks));
    std::string body = field("a", "1") + "--b0undary--\r\n";
    // False here means that the body is complete, not that it failed: the close delimiter and its
    // line end are in this one piece.
    EXPECT_FALSE(multipart_feed(&parser, body.data(), body.size()));
    MultipartResult result = multipart_finish(&parser);
    // The offset lies right after the close delimiter, so the two bytes of the final CR LF are
    // taken off: 71 of 73.
    EXPECT_EQ(describe(result), "complete, 1 parts, at " + std::to_string(body.size() - 2));
}

}  // namespace
