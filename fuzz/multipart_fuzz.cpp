// The multipart/form-data parser on any body, fed in pieces of random sizes,
// each in a heap block of exactly its size so that a read past it is caught.
// The first input byte picks one of two checks:
//   - a model: parts (names, file names, content of any bytes) built from the
//     input and encoded as a body with a boundary, line ends, padding,
//     preamble, epilogue, folded and oversized headers; the body may be cut
//     short and the callbacks may skip or stop. Every byte of each part's
//     content must arrive exactly once and in order, names and file names
//     must come back, and the end must be reported where the body broke off;
//   - raw input as a body: the callbacks come in a valid order, no piece is
//     empty, and feeding the body whole or in pieces gives the same events.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "request/multipart.h"

namespace {

void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "multipart_fuzz: %s\n", what);
        std::abort();
    }
}

struct Input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;

    uint8_t byte() {
        return at < size ? data[at++] : 0;
    }
    size_t number(size_t below) {
        size_t value = byte();
        value = value << 8 | byte();
        return below == 0 ? 0 : value % below;
    }
    std::string bytes(size_t count) {
        count = std::min(count, size - at);
        std::string text(reinterpret_cast<const char*>(data + at), count);
        at += count;
        return text;
    }
};

// ---- What the callbacks saw, written down so that two runs compare.

struct Recorder {
    size_t skip_at_begin = 0;
    size_t stop_at_begin = 0;
    std::string events;
    bool in_part = false;
    bool stopped = false;
    uint64_t data_bytes = 0;
};

MultipartAction on_begin(void* context, const MultipartPart& part) {
    Recorder* r = static_cast<Recorder*>(context);
    require(!r->stopped, "callback after stop");
    require(!r->in_part, "begin inside a part");
    require(part.number >= 1 && part.number <= kMaxParts, "part number");
    require(part.name[part.name_length] == '\0' && part.filename[part.filename_length] == '\0',
            "value not terminated at its length");
    require(part.has_name || part.name_length == 0, "name without has_name");
    require(part.has_filename || part.filename_length == 0, "filename without has_filename");
    r->in_part = true;
    r->events += "begin " + std::to_string(part.number);
    if (part.has_name)
        r->events += " name[" + std::string(part.name, part.name_length) + "]";
    if (part.has_filename)
        r->events += " file[" + std::string(part.filename, part.filename_length) + "]";
    r->events += "\n";
    if (part.number == r->stop_at_begin) {
        r->stopped = true;
        return MultipartAction::Stop;
    }
    return part.number == r->skip_at_begin ? MultipartAction::SkipPart : MultipartAction::Continue;
}

MultipartAction on_data(void* context, const char* bytes, size_t length) {
    Recorder* r = static_cast<Recorder*>(context);
    require(!r->stopped, "callback after stop");
    require(r->in_part, "data outside a part");
    require(length > 0, "empty piece");
    r->data_bytes += length;
    r->events.append(bytes, length);
    return MultipartAction::Continue;
}

void on_end(void* context, bool broke_off) {
    Recorder* r = static_cast<Recorder*>(context);
    require(!r->stopped, "callback after stop");
    require(r->in_part, "end outside a part");
    r->in_part = false;
    r->events += broke_off ? "\nend, broke off\n" : "\nend\n";
}

void on_refused(void* context, size_t number, MultipartStatus why) {
    Recorder* r = static_cast<Recorder*>(context);
    require(!r->stopped, "callback after stop");
    require(!r->in_part, "refusal inside a part");
    require(why == MultipartStatus::HeaderTooLong, "refusal reason");
    r->events += "refused " + std::to_string(number) + "\n";
}

std::string describe(const MultipartResult& result) {
    std::string text = multipart_status_text(result.status);
    text += " parts " + std::to_string(result.parts);
    if (result.status == MultipartStatus::Truncated)
        text += " in " + std::to_string(result.broken_part);
    return text + " at " + std::to_string(result.offset);
}

// Feeds `body` in pieces whose sizes come from `seed` (0: whole).
std::string run(const std::string& body, const std::string& boundary, uint32_t seed, Recorder* r) {
    static MultipartParser parser;
    MultipartCallbacks callbacks{r, on_begin, on_data, on_end, on_refused};
    require(multipart_begin(&parser, boundary.c_str(), callbacks), "boundary refused");
    uint32_t state = seed;
    size_t largest = 1 + seed % 97;
    bool decoding = true;
    for (size_t at = 0; at < body.size();) {
        size_t length = body.size() - at;
        if (seed != 0) {
            state = state * 1103515245u + 12345u;
            length = std::min(length, 1 + (state >> 16) % largest);
        }
        std::unique_ptr<char[]> piece(new char[length]);
        std::memcpy(piece.get(), body.data() + at, length);
        bool more = multipart_feed(&parser, piece.get(), length);
        require(decoding || !more, "decoding again after it ended");
        decoding = more;
        at += length;
    }
    MultipartResult result = multipart_finish(&parser);
    require(!r->in_part || r->stopped, "part never ended");
    require(result.offset <= body.size() && result.parts <= kMaxParts, "result out of range");
    require(r->data_bytes <= body.size(), "more data than body");
    return r->events + describe(result);
}

// ---- The model.

struct ModelPart {
    std::string name;
    bool has_filename;
    std::string filename;
    std::string content;
    size_t header_start;   // after the delimiter line before it
    size_t refused_after;  // when its header block is too long: the byte that shows it, else 0
    size_t content_start;
    size_t content_end;
    size_t delimiter_seen;  // after LF "--" boundary of the delimiter after it
    size_t line_end;        // after that delimiter's line, or its closing "--"
    bool closes;            // the delimiter after it closes the body
};

const char kBoundaryBytes[] = "0123456789abAB'()+_,-./:=? ";

std::string make_boundary(Input* in) {
    size_t length = 1 + (in->byte() % 2 == 0 ? in->byte() % 6 : in->byte() % kMaxBoundaryLength);
    std::string boundary;
    for (size_t i = 0; i < length; ++i)
        boundary += kBoundaryBytes[in->byte() % (sizeof kBoundaryBytes - 1)];
    if (boundary.back() == ' ')
        boundary.back() = '.';
    return boundary;
}

// How the parser reads a line of `text` that starts at `at` with "--" and
// the boundary: "--" may follow, then at most kMaxTransportPadding spaces and
// tabs, then the line end; a line that the text's end cuts before anything
// else came counts as a delimiter line. Sets `*closes` when "--" came.
enum class LineRead { Content, Delimiter, Cut };

LineRead read_line(const std::string& text, size_t at, const std::string& boundary, bool* closes) {
    size_t i = at + 2 + boundary.size();
    *closes = false;
    if (i < text.size() && text[i] == '-') {
        if (i + 1 < text.size() && text[i + 1] != '-')
            return LineRead::Content;
        *closes = i + 1 < text.size();
        i += 2;
    }
    for (size_t blanks = 0; i < text.size() && (text[i] == ' ' || text[i] == '\t') && blanks < kMaxTransportPadding;
         ++blanks)
        ++i;
    if (i < text.size() && text[i] == '\r')
        ++i;
    if (i >= text.size())
        return LineRead::Cut;
    return text[i] == '\n' ? LineRead::Delimiter : LineRead::Content;
}

// Breaks every "\n--boundary" in `text` (read as if an LF came before it)
// that makes a delimiter line where `follow` comes after the text. Others
// stay: they test that a near delimiter is content.
void break_delimiters(std::string* text, const std::string& boundary, const std::string& follow) {
    std::string delimiter = "\n--" + boundary;
    std::string framed = "\n" + *text + follow;
    size_t text_end = 1 + text->size();
    for (size_t at = framed.find(delimiter); at < text_end; at = framed.find(delimiter, at + 1)) {
        bool closes = false;
        if (read_line(framed, at + 1, boundary, &closes) != LineRead::Content)
            framed[at + 1] = 'x';
    }
    *text = framed.substr(1, text->size());
}

bool fits_bare(const std::string& value) {
    if (value.empty() || value[0] == '"' || value.front() == ' ' || value.back() == ' ')
        return false;
    return value.find_first_of(";\t\\") == std::string::npos && value.back() != '\t';
}

// A "\" is escaped only where it must be, before a quote, another "\" or the
// closing quote, as old browsers sent Windows paths.
std::string quoted(const std::string& value, bool quote_as_percent) {
    std::string out = "\"";
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        bool must_escape =
            c == '"' || (c == '\\' && (i + 1 == value.size() || value[i + 1] == '"' || value[i + 1] == '\\'));
        if (c == '"' && quote_as_percent)
            out += "%22";
        else if (must_escape)
            out += std::string("\\") + c;
        else
            out += c;
    }
    return out + "\"";
}

// Names and file names as a browser sends them: no line ends; no "%" in a
// name, where "%22" stands for a quote.
std::string form_text(std::string text, bool is_name) {
    for (char& c : text) {
        if (c == '\r' || c == '\n' || (is_name && c == '%'))
            c = '_';
    }
    return text;
}

// Where the last line of `body`, at its start or after an LF, is "--" and
// the boundary that the body's end cut before anything showed it to be
// content: the position of that "--", else npos. Nothing says that it is not
// a delimiter, so the parser takes it for one, even where the content held
// it. Sets `*closes` when the line holds the "--" that closes the body.
size_t ends_on_delimiter(const std::string& body, const std::string& boundary, bool* closes) {
    size_t last_lf = body.rfind('\n');
    size_t start = last_lf == std::string::npos ? 0 : last_lf + 1;
    std::string dashes_boundary = "--" + boundary;
    if (body.compare(start, dashes_boundary.size(), dashes_boundary) != 0 ||
        read_line(body, start, boundary, closes) != LineRead::Cut)
        return std::string::npos;
    return start;
}

void check_model(Input* in) {
    std::string boundary = make_boundary(in);
    uint8_t style = in->byte();
    bool bare_lf = style & 1;
    bool padding = style & 2;
    bool bare_values = style & 4;
    bool folded = style & 8;
    bool with_type = style & 16;
    bool preamble_given = style & 32;
    bool cut = style & 64;
    bool padded_header = style & 128;
    const std::string line_end = bare_lf ? "\n" : "\r\n";
    size_t part_count = in->byte() % 12;
    size_t pad_choice = 1 + in->byte() % (part_count + 1);
    size_t pad_part = padded_header ? pad_choice : 0;
    size_t pad_length = in->number(kMaxPartHeaderBytes + 40);
    // Or a header block a few bytes either side of the limit.
    bool pad_at_edge = in->byte() % 2;
    long pad_edge = static_cast<long>(in->byte() % 9) - 4;
    uint8_t action = in->byte();
    uint32_t seed = in->byte() | 1u;

    std::string body;
    if (preamble_given) {
        std::string preamble = in->bytes(in->byte());
        break_delimiters(&preamble, boundary, "\r\n--" + boundary);
        body = preamble + (preamble.empty() ? "" : "\r\n");
    }
    size_t first_dashes = body.size();
    size_t first_seen = first_dashes + 2 + boundary.size();
    std::vector<ModelPart> parts(part_count);
    std::string delimiter_line = "--" + boundary + (padding ? " \t " : "") + line_end;
    body += delimiter_line;
    size_t first_line_end = body.size();
    for (size_t i = 0; i < part_count; ++i) {
        ModelPart& p = parts[i];
        p.name = form_text(in->bytes(in->byte() % 24), true);
        p.has_filename = in->byte() % 2;
        p.filename = p.has_filename ? form_text(in->bytes(in->byte() % 24), false) : "";
        p.content = in->bytes(in->number(2048));
        // A CR just before a bare LF delimiter belongs to it.
        if (bare_lf && !p.content.empty() && p.content.back() == '\r')
            p.content += '.';
        break_delimiters(&p.content, boundary, line_end + "--" + boundary);

        std::vector<std::string> lines;
        std::string disposition = folded ? "content-disposition: form-data;\r\n\tname="
                                         : "Content-Disposition: "
                                           "form-data; name=";
        disposition += bare_values && fits_bare(p.name) ? p.name : quoted(p.name, true);
        if (p.has_filename)
            disposition +=
                "; filename=" + (bare_values && fits_bare(p.filename) ? p.filename : quoted(p.filename, false));
        lines.push_back(disposition);
        if (with_type)
            lines.push_back("Content-Type: application/octet-stream");
        if (pad_part == i + 1) {
            if (pad_at_edge) {
                size_t others = 0;
                for (const std::string& line : lines)
                    others += line.size() + line_end.size();
                long fill = static_cast<long>(kMaxPartHeaderBytes) + pad_edge - static_cast<long>(others) - 7 -
                            static_cast<long>(line_end.size());
                pad_length = fill > 0 ? static_cast<size_t>(fill) : 0;
            }
            lines.push_back("X-Pad: " + std::string(pad_length, 'p'));
        }

        p.header_start = body.size();
        size_t block = 0;
        p.refused_after = 0;
        for (const std::string& line : lines) {
            body += line + line_end;
            block += line.size() + line_end.size();
            // The parser sees a line end only with the byte after it.
            if (block > kMaxPartHeaderBytes && p.refused_after == 0)
                p.refused_after = std::min(body.size(), p.header_start + kMaxPartHeaderBytes + 3);
        }
        body += line_end;
        p.content_start = body.size();
        body += p.content;
        p.content_end = body.size();
        p.delimiter_seen = body.size() + line_end.size() + 2 + boundary.size();
        if (i + 1 < part_count) {
            body += line_end + delimiter_line;
            p.line_end = body.size();
        } else {
            body += line_end + "--" + boundary + "--";
            p.line_end = body.size();
        }
    }
    size_t close_end = body.size();
    if (part_count == 0) {
        // The first delimiter line closes the body at once.
        body.resize(first_line_end - delimiter_line.size());
        body += "--" + boundary + "--";
        close_end = body.size();
        first_line_end = close_end;
    }
    // Padding may end the close delimiter's line too; the epilogue comes on
    // the lines after it.
    if (padding)
        body += " \t";
    std::string epilogue = in->bytes(in->byte());
    if (!epilogue.empty())
        body += line_end + epilogue;
    size_t length = cut ? in->number(body.size() + 1) : body.size();
    body.resize(length);
    // A cut that leaves a delimiter at the end of a part's content ends that
    // part there, whole, or closes the body; one in the preamble is a
    // delimiter begun, or a close delimiter.
    bool early_close = false;
    size_t early_delimiter = ends_on_delimiter(body, boundary, &early_close);
    size_t early_close_end = early_delimiter + 4 + boundary.size();
    bool preamble_delimiter = early_delimiter < first_dashes;
    for (ModelPart& p : parts) {
        // The header block's last LF may begin it too.
        if (early_delimiter == std::string::npos || early_delimiter < p.content_start ||
            early_delimiter > p.content_end)
            continue;
        size_t end = std::max(early_delimiter, p.content_start + 1) - 1;
        if (end > p.content_start && body[end - 1] == '\r')
            --end;
        p.content = body.substr(p.content_start, end - p.content_start);
        p.content_end = end;
        p.delimiter_seen = length;
        p.line_end = early_close ? early_close_end : length + 1;
        p.closes = early_close;
    }

    Recorder recorder;
    recorder.skip_at_begin = action % 4 == 1 ? 1 + action / 4 % (part_count + 1) : 0;
    recorder.stop_at_begin = action % 4 == 2 ? 1 + action / 4 % (part_count + 1) : 0;
    std::string got = run(body, boundary, seed, &recorder);

    std::string want;
    MultipartResult result{MultipartStatus::Truncated, 0, 0, length};
    bool stopped = false;
    if (length < first_seen && !preamble_delimiter) {
        result.status = MultipartStatus::NoBoundaryFound;
    } else if (preamble_delimiter && early_close) {
        result = MultipartResult{MultipartStatus::Complete, 0, 0, early_close_end};
    } else if (part_count == 0) {
        if (length >= close_end)
            result = MultipartResult{MultipartStatus::Complete, 0, 0, close_end};
    } else {
        result.parts = length >= first_line_end ? 1 : 0;
        result.broken_part = length >= first_line_end ? 1 : 0;
    }
    for (size_t i = 0; i < part_count && !stopped && length >= first_line_end; ++i) {
        const ModelPart& p = parts[i];
        size_t number = i + 1;
        if (p.refused_after != 0) {
            if (length >= p.refused_after)
                want += "refused " + std::to_string(number) + "\n";
        } else if (length >= p.content_start) {
            want += "begin " + std::to_string(number) + " name[" + p.name + "]";
            if (p.has_filename)
                want += " file[" + p.filename + "]";
            want += "\n";
            if (recorder.stop_at_begin == number) {
                stopped = true;
                break;
            }
            bool complete = length >= p.delimiter_seen;
            if (recorder.skip_at_begin != number)
                want += complete ? p.content : body.substr(p.content_start, length - p.content_start);
            want += complete ? "\nend\n" : "\nend, broke off\n";
        }
        if (length < p.delimiter_seen)
            break;
        if (i + 1 == part_count || p.closes) {
            result.broken_part = 0;
            if (length >= p.line_end)
                result = MultipartResult{MultipartStatus::Complete, number, 0, p.line_end};
            break;
        }
        result.broken_part = length >= p.line_end ? number + 1 : 0;
        result.parts = length >= p.line_end ? number + 1 : number;
    }
    if (stopped) {
        // Where a stop leaves off is the parser's to say; the model checks the events.
        got = got.substr(0, got.rfind('\n') + 1);
    } else {
        want += describe(result);
    }
    if (got != want) {
        std::fprintf(stderr, "got:\n%s\nwant:\n%s\n", got.c_str(), want.c_str());
        require(false, "events differ from the model");
    }
}

void check_raw(Input* in) {
    std::string boundary = make_boundary(in);
    uint8_t action = in->byte();
    uint32_t seed = in->byte() | 1u;
    std::string body = in->bytes(in->size);
    Recorder whole;
    Recorder pieces;
    whole.skip_at_begin = pieces.skip_at_begin = action & 15;
    whole.stop_at_begin = pieces.stop_at_begin = action >> 4;
    std::string want = run(body, boundary, 0, &whole);
    require(run(body, boundary, seed, &pieces) == want, "pieces and whole body differ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    if (in.byte() % 2 == 0)
        check_model(&in);
    else
        check_raw(&in);
    return 0;
}
