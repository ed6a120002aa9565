#include "request/multipart_form.h"

#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/strings.h"
#include "common/utf8.h"
#include "request/multipart.h"

namespace {

enum class PartKind { Text, File, EmptyFile, FileNotKept };

// Room for a file part's field and file name in its record line.
constexpr size_t kShownNameCapacity = 256;

struct Decoding {
    char* buffer;
    size_t budget;  ///< Bytes of names and values that text parts may still bring.
    FormFields* fields;
    MessageFile* message;
    const DecodeWatch* watch;
    UploadSet* uploads;
    MultipartReport* report;

    PartKind kind;
    size_t value_start;
    size_t used;
    char field[kShownNameCapacity];
    char file_name[kShownNameCapacity];
    size_t file_parts;
    /// The limit that ended decoding; null while none has.
    const char* cut_reason;
    /// Until a part begins, the body is kept as it comes, to be recorded
    /// raw should no delimiter ever come.
    bool part_seen;
    size_t raw_kept;
    size_t boundary_length;
    size_t part_number;
    size_t name_length;
};

// A file part's field or file name as its record line shows it: one line
// whatever the visitor sent (CR and LF as spaces), and no other control or
// mark that reorders the text around it, which could make the line read
// as another file's (each as "?"). The name on disk is made apart.
void copy_name_shown(char* out, size_t capacity, const char* text, size_t length) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t n = 0;
    for (size_t i = 0; i < length && bytes[i] != '\0';) {
        size_t size = utf8_sequence_length(bytes + i, length - i);
        size_t step = size == 0 ? 1 : size;
        bool hidden = size != 0 && utf8_is_hidden_mark(bytes + i, size);
        if (n + (hidden ? 1 : step) >= capacity)
            break;
        if (bytes[i] == '\r' || bytes[i] == '\n')
            out[n++] = ' ';
        else if (hidden)
            out[n++] = '?';
        else
            for (size_t k = 0; k < step; ++k)
                out[n++] = text[i + k];
        i += step;
    }
    out[n] = '\0';
}

// A log line about one part, naming it by its number and its field.
void log_part(const Decoding* d, const char* name, const char* what) {
    char shown[kQuotedCapacity], text[256];
    unsigned long number = static_cast<unsigned long>(d->part_number);
    if (name[0] != '\0') {
        log_quote(shown, sizeof shown, name);
        snprintf(text, sizeof text, "part %lu %s: %s", number, shown, what);
    } else {
        snprintf(text, sizeof text, "part %lu: %s", number, what);
    }
    log_line(d->message->name, text);
}

// The readings of a part that no browser sends, each said in the log: the
// record alone would not show them.
void log_unusual_part(const Decoding* d, const MultipartPart& part) {
    if (part.content_in_header)
        log_part(d, part.name, "a header line without a colon: taken as the start of its content");
    const char* encoding = part.transfer_encoding;
    size_t length = std::strlen(encoding);
    if (length > 0 && !same_ascii_nocase(encoding, length, "7bit", 4) &&
        !same_ascii_nocase(encoding, length, "8bit", 4) && !same_ascii_nocase(encoding, length, "binary", 6)) {
        char shown[kQuotedCapacity], what[160];
        log_quote(shown, sizeof shown, encoding);
        snprintf(what, sizeof what, "Content-Transfer-Encoding %s not decoded: kept as it came", shown);
        log_part(d, part.name, what);
    }
    if (part.extended_filename_only)
        log_part(d, part.name, "filename* without filename: recorded as a text field");
}

// The cut reason of a record that reached its floor, told apart by address.
const char kFloorReached[] = "the floor of free space";

MultipartAction cut(Decoding* d, const char* reason) {
    d->cut_reason = reason;
    return MultipartAction::Stop;
}

// The check and the subtraction in one place: whatever a caller asks, the
// budget never wraps past zero into room the buffer does not have.
bool spend(Decoding* d, size_t bytes) {
    if (bytes > d->budget)
        return false;
    d->budget -= bytes;
    return true;
}

MultipartAction begin_text(Decoding* d, const MultipartPart& part) {
    // The name and its terminator; the sum cannot wrap, a name being no
    // longer than its 8 KiB part header.
    if (!spend(d, part.name_length + 1))
        return cut(d, "Max form bytes");
    std::memcpy(d->buffer, part.name, part.name_length);
    d->buffer[part.name_length] = '\0';
    d->value_start = part.name_length + 1;
    d->used = d->value_start;
    d->kind = PartKind::Text;
    return MultipartAction::Continue;
}

MultipartAction part_begin(void* context, const MultipartPart& part) {
    Decoding* d = static_cast<Decoding*>(context);
    d->part_seen = true;
    // A part refused for its header ends decoding, as every limit does.
    if (d->cut_reason)
        return MultipartAction::Stop;
    // So does a record that reached its floor: it takes no more pairs.
    if (d->message->short_of_space != FloorCheck::Above)
        return cut(d, kFloorReached);
    d->part_number = part.number;
    d->name_length = part.name_length;
    log_unusual_part(d, part);
    if (!part.has_filename)
        return begin_text(d, part);
    if (part.name_length == 0)
        log_part(d, "", "no name: recorded under an empty name");
    if (++d->file_parts > kMostFileParts)
        return cut(d, "20 files");
    copy_name_shown(d->field, sizeof d->field, part.name, part.name_length);
    copy_name_shown(d->file_name, sizeof d->file_name, part.filename, part.filename_length);
    // An empty file input comes from every form whose file field was left
    // empty: it makes nothing.
    if (part.filename_length == 0) {
        d->kind = PartKind::EmptyFile;
        return MultipartAction::SkipPart;
    }
    if (d->uploads->limit == 0) {
        d->kind = PartKind::FileNotKept;
        return MultipartAction::SkipPart;
    }
    d->kind = PartKind::File;
    // The name as sent, not the shown copy cut at its capacity: the stored
    // name keeps the extension of a long one.
    if (!upload_begin(d->uploads, part.filename))
        return cut(d, "a file could not be written");
    return MultipartAction::Continue;
}

MultipartAction part_data(void* context, const char* bytes, size_t length) {
    Decoding* d = static_cast<Decoding*>(context);
    if (d->kind == PartKind::File) {
        upload_write(d->uploads, bytes, length);
        return d->uploads->failed ? cut(d, "a file could not be written") : MultipartAction::Continue;
    }
    if (d->kind != PartKind::Text)
        return MultipartAction::SkipPart;
    if (!spend(d, length))
        return cut(d, "Max form bytes");
    std::memcpy(d->buffer + d->used, bytes, length);
    d->used += length;
    return MultipartAction::Continue;
}

void record_file(Decoding* d, const char* detail) {
    char value[kShownNameCapacity + 160];
    snprintf(value, sizeof value, "%s (%s)", d->file_name, detail);
    message_record_visitor_pair(d->message, d->field, value, false, false);
    if (d->watch->content)
        content_scan_pair(d->watch->content, d->field, d->file_name, false);
}

// A file left out: its record line, its field for the answer, its notice
// and one log line.
void drop_file(Decoding* d, unsigned long long size, const char* detail, bool* notice, const char* why) {
    record_file(d, detail);
    static char dropped[kMostFileParts][kShownNameCapacity];
    MultipartReport* report = d->report;
    if (report->dropped_count < kMostFileParts) {
        std::memcpy(dropped[report->dropped_count], d->field, sizeof d->field);
        report->dropped[report->dropped_count] = dropped[report->dropped_count];
        ++report->dropped_count;
    }
    *notice = true;
    char shown[128];
    static char text[kFailReasonCapacity + 256];
    log_quote(shown, sizeof shown, d->field);
    snprintf(text, sizeof text, "file of field %s not kept: %llu bytes, %s", shown, size, why);
    log_line(d->message->name, text);
}

// A file that was kept whole goes to the scanner, when one is set, before
// it is recorded as kept.
bool scan_kept_file(Decoding* d, unsigned long long size) {
    UploadSet* uploads = d->uploads;
    if (!uploads->scan || !uploads->scan->scanner)
        return true;
    char name[kMostSignatureName + 1];
    static FailReason why;
    switch (virus_scan_file(*uploads->scan, uploads->paths[uploads->kept - 1], name, &why)) {
    case ScanVerdict::Clean:
        return true;
    case ScanVerdict::Found: {
        upload_drop_last(uploads);
        char detail[64];
        snprintf(detail, sizeof detail, "%llu bytes", size);
        record_file(d, detail);
        char line[kShownNameCapacity + kMostSignatureName + 32];
        snprintf(line, sizeof line, "%s: %s found, file removed", d->field, name);
        message_record_pair(d->message, "Tovanel-Scan", line);
        d->report->virus_found = true;
        char shown[128], signature[kQuotedCapacity], text[320];
        log_quote(shown, sizeof shown, d->field);
        log_quote(signature, sizeof signature, name);
        snprintf(text, sizeof text, "file of field %s removed: %llu bytes, virus %s found", shown, size, signature);
        log_line(d->message->name, text);
        return false;
    }
    case ScanVerdict::Unavailable:
        break;
    }
    char shown[128], text[kFailReasonCapacity + 256];
    log_quote(shown, sizeof shown, d->field);
    if (uploads->scan->keep_unscanned) {
        snprintf(text, sizeof text, "file of field %s kept unscanned: %s", shown, why.text);
        log_line(d->message->name, text);
        return true;
    }
    upload_drop_last(uploads);
    char detail[64], reason[kFailReasonCapacity + 16];
    snprintf(detail, sizeof detail, "%llu bytes, not kept: not scanned", size);
    snprintf(reason, sizeof reason, "not scanned: %s", why.text);
    drop_file(d, size, detail, &d->report->dropped_unscanned, reason);
    return false;
}

void end_file(Decoding* d, bool broke_off) {
    uint64_t size = 0;
    UploadEnd end = upload_end(d->uploads, &size);
    char detail[128];
    unsigned long long shown_size = static_cast<unsigned long long>(size);
    if (end == UploadEnd::Failed)
        return;
    if (broke_off && end == UploadEnd::Kept) {
        // Half a file would be mailed as if it were the whole.
        upload_drop_last(d->uploads);
        snprintf(detail, sizeof detail, "%llu bytes, broken off, not kept", shown_size);
        record_file(d, detail);
        return;
    }
    if (end == UploadEnd::OverLimit) {
        snprintf(detail, sizeof detail, "%llu bytes, over the limit, not kept", shown_size);
        drop_file(d, shown_size, detail, &d->report->dropped_over_limit, "over Max upload bytes");
        return;
    }
    if (end == UploadEnd::NoSpace) {
        char why[96];
        floor_words(d->uploads->floor, d->uploads->current_short, why, sizeof why);
        snprintf(detail, sizeof detail, "%llu bytes, not kept: %s", shown_size, why);
        drop_file(d, shown_size, detail, &d->report->dropped_short_of_space, why);
        return;
    }
    if (end == UploadEnd::Refused) {
        snprintf(detail, sizeof detail, "%llu bytes, not kept: type not allowed", shown_size);
        drop_file(d, shown_size, detail, &d->report->dropped_type, "type not allowed");
        return;
    }
    if (!scan_kept_file(d, shown_size))
        return;
    snprintf(detail, sizeof detail, "%llu bytes", shown_size);
    record_file(d, detail);
    if (d->watch->presence)
        presence_note(d->watch->presence, d->field, "file");
}

void end_text(Decoding* d) {
    const char* name = d->buffer;
    const char* value = d->buffer + d->value_start;
    size_t value_length = d->used - d->value_start;
    // Back-to-back delimiter lines make a part that carries nothing at all.
    if (d->name_length == 0 && value_length == 0)
        return;
    if (d->name_length == 0)
        log_part(d, "", "no name: recorded under an empty name");
    // As "%00" ends a form-encoded name or value, a byte 0 ends it here.
    if (std::memchr(name, '\0', d->name_length) != nullptr)
        log_part(d, name, "a byte 0 ends the recorded name");
    if (std::memchr(value, '\0', value_length) != nullptr)
        log_part(d, name, "a byte 0 ends the recorded value");
    d->buffer[d->used] = '\0';
    form_take_pair(d->fields, d->message, d->buffer, d->buffer + d->value_start, d->watch);
}

void part_end(void* context, bool broke_off) {
    Decoding* d = static_cast<Decoding*>(context);
    switch (d->kind) {
    case PartKind::Text:
        end_text(d);
        break;
    case PartKind::EmptyFile:
        message_record_visitor_pair(d->message, d->field, "", false, false);
        if (d->watch->content)
            content_scan_pair(d->watch->content, d->field, "", false);
        break;
    case PartKind::FileNotKept:
        record_file(d, "not kept");
        break;
    case PartKind::File:
        end_file(d, broke_off);
        break;
    }
}

void part_refused(void* context, size_t, MultipartStatus why) {
    Decoding* d = static_cast<Decoding*>(context);
    if (why == MultipartStatus::HeaderTooLong)
        d->cut_reason = "8 KiB of part header";
}

// As a body of another type is read: CR LF as LF, and byte 0x1A its end.
void record_raw(Decoding* d) {
    size_t out = 0;
    for (size_t in = 0; in < d->raw_kept && d->buffer[in] != '\x1a'; ++in) {
        if (d->buffer[in] == '\r' && in + 1 < d->raw_kept && d->buffer[in + 1] == '\n')
            continue;
        d->buffer[out++] = d->buffer[in];
    }
    d->buffer[out] = '\0';
    message_record_raw(d->message, d->buffer);
    if (d->watch->content)
        content_scan_raw(d->watch->content, d->buffer);
}

// Whether a body that closed without a part held nothing but line ends
// before its close delimiter: the empty form that a browser sends.
bool only_line_ends_before_close(const Decoding* d, const MultipartResult& result) {
    uint64_t close_line = d->boundary_length + 4;
    uint64_t preamble = result.offset > close_line ? result.offset - close_line : 0;
    size_t kept = preamble < d->raw_kept ? static_cast<size_t>(preamble) : d->raw_kept;
    for (size_t i = 0; i < kept; ++i)
        if (d->buffer[i] != '\r' && d->buffer[i] != '\n')
            return false;
    return true;
}

void report_end(Decoding* d, const MultipartResult& result) {
    char text[256];
    if (result.status == MultipartStatus::TooManyParts)
        d->cut_reason = "1000 parts";
    // A file that could not be written fails the whole record: the driver
    // says so, once.
    if (d->uploads->failed)
        return;
    if (d->cut_reason) {
        char kept[192];
        snprintf(kept, sizeof kept, "kept %llu of %llu bytes", static_cast<unsigned long long>(result.offset),
                 static_cast<unsigned long long>(d->report->announced));
        if (d->cut_reason == kFloorReached) {
            // The record says why itself: the recipient learns what is missing.
            char words[96];
            floor_words(d->message->floor, d->message->short_of_space, words, sizeof words);
            size_t used = std::strlen(kept);
            snprintf(kept + used, sizeof kept - used, ": %s", words);
            message_record_pair(d->message, "Tovanel-Cut", kept);
            snprintf(text, sizeof text, "form cut: %s", kept);
        } else {
            message_record_pair(d->message, "Tovanel-Cut", kept);
            snprintf(text, sizeof text, "form cut: %s: past %s", kept, d->cut_reason);
        }
        log_line(d->message->name, text);
    } else if (result.status == MultipartStatus::Truncated) {
        snprintf(text, sizeof text, "multipart body broke off in part %lu after %llu bytes",
                 static_cast<unsigned long>(result.broken_part), static_cast<unsigned long long>(result.offset));
        log_line(d->message->name, text);
    } else if (result.status == MultipartStatus::NoBoundaryFound) {
        // Nothing of it was a part: it is recorded as a body of another type
        // is, as far as it was kept.
        record_raw(d);
        log_line(d->message->name, "multipart body without its boundary: recorded as it came");
    } else if (result.parts == 0 && !only_line_ends_before_close(d, result)) {
        // The preamble that the parser ignores held all the visitor sent,
        // such as a part under a mistyped first boundary.
        record_raw(d);
        log_line(d->message->name, "multipart body without a part before its close delimiter: recorded as it came");
    }
}

// Kept before the feed: a part that begins in this piece takes the buffer
// over, and what was kept is no longer needed.
void keep_raw(Decoding* d, const char* bytes, size_t length, size_t max_form_bytes) {
    if (d->part_seen || d->raw_kept >= max_form_bytes)
        return;
    size_t room = max_form_bytes - d->raw_kept;
    size_t take = length < room ? length : room;
    std::memcpy(d->buffer + d->raw_kept, bytes, take);
    d->raw_kept += take;
}

}  // namespace

void multipart_decode(FileHandle input, uint64_t announced, const char* boundary, char* buffer, size_t max_form_bytes,
                      FormFields* fields, MessageFile* message, const DecodeWatch& watch, UploadSet* uploads,
                      MultipartReport* report) {
    std::memset(report, 0, sizeof *report);
    report->announced = announced;
    static Decoding d;
    std::memset(&d, 0, sizeof d);
    d.buffer = buffer;
    d.budget = max_form_bytes;
    d.fields = fields;
    d.message = message;
    d.watch = &watch;
    d.uploads = uploads;
    d.report = report;
    d.boundary_length = std::strlen(boundary);

    static MultipartParser parser;
    MultipartCallbacks callbacks{&d, part_begin, part_data, part_end, part_refused};
    bool feeding = multipart_begin(&parser, boundary, callbacks);

    // One read at a time: memory stays the same whatever the body's size.
    static char chunk[65536];
    uint64_t remaining = announced;
    while (remaining > 0) {
        size_t ask = remaining < sizeof chunk ? static_cast<size_t>(remaining) : sizeof chunk;
        long got = file_read(input, chunk, ask);
        if (got <= 0)
            break;
        remaining -= static_cast<uint64_t>(got);
        keep_raw(&d, chunk, static_cast<size_t>(got), max_form_bytes);
        if (feeding)
            feeding = multipart_feed(&parser, chunk, static_cast<size_t>(got));
    }
    report_end(&d, multipart_finish(&parser));
    uploads_close(uploads);
}
