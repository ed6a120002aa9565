#pragma once

#include <cstddef>
#include <cstdint>

#include "request/media_type.h"

/// The largest header block of one part: its lines with their line ends, not
/// the empty line that ends it.
constexpr size_t kMaxPartHeaderBytes = 8192;
/// The most parts that one body is decoded into.
constexpr size_t kMaxParts = 1000;
/// The most spaces and tabs taken as transport padding after a boundary (or
/// after the "--" that closes the body); one more makes the line content.
/// RFC 2045 allows a line 998 bytes: a close delimiter line of the longest
/// boundary with this padding is no longer.
constexpr size_t kMaxTransportPadding = 998 - (2 + kMaxBoundaryLength + 2);

enum class MultipartStatus {
    Complete,         ///< The close delimiter came; what follows it was ignored.
    Truncated,        ///< The body ended after the first delimiter, before the close delimiter.
    NoBoundaryFound,  ///< The body ended before the first delimiter.
    HeaderTooLong,    ///< A part's header block passed kMaxPartHeaderBytes: that part was skipped.
    TooManyParts,     ///< Part kMaxParts + 1 began: decoding ended there.
    Stopped,          ///< A callback asked to stop: decoding ended there.
};

/// A short text for a log line, such as "part header over 8 KiB".
const char* multipart_status_text(MultipartStatus status);

/// What a callback asks of the parser.
enum class MultipartAction {
    Continue,
    SkipPart,  ///< Deliver no more data of this part; its part_end still comes.
    Stop,      ///< Call no callback again; take the rest of the body unread.
};

/// A part as its header block describes it. The texts are terminated and also
/// counted (they may hold a byte 0); they live in the parser and are valid
/// only during the part_begin call.
struct MultipartPart {
    size_t number;  ///< 1 for the first part of the body.
    /// From `Content-Disposition: form-data; name=...`: quotes and "\"
    /// escapes removed, "%22" decoded to a quote. "" when not given.
    const char* name;
    size_t name_length;
    bool has_name;
    /// From the same header's `filename=...`, quotes and escapes removed,
    /// otherwise as sent: a given but empty filename has has_filename set.
    const char* filename;
    size_t filename_length;
    bool has_filename;
    /// The part's Content-Type value, blanks trimmed; "" when not given.
    const char* content_type;
    /// The part's Content-Transfer-Encoding value, blanks trimmed; "" when
    /// not given. The content is passed on as it came, never decoded.
    const char* transfer_encoding;
    /// The disposition gave `filename*` but no `filename`.
    bool extended_filename_only;
    /// A line of the header block held no colon (and was no folded line): the
    /// block ended before it, and the line is the first of the content.
    bool content_in_header;
};

/// The parser's callbacks; any of them may be null (a null one continues).
/// They must not feed the parser.
struct MultipartCallbacks {
    void* context;
    /// A part's header block has ended; its content follows.
    MultipartAction (*part_begin)(void* context, const MultipartPart& part);
    /// The next piece of the current part's content, in order; pieces may be
    /// of any length down to one byte. The pointer is valid during the call.
    MultipartAction (*part_data)(void* context, const char* bytes, size_t length);
    /// The part that part_begin announced has ended; `broke_off` when the
    /// body ended inside it (its data so far has been delivered).
    void (*part_end)(void* context, bool broke_off);
    /// Part `number` is not delivered, for the reason `why` (HeaderTooLong).
    void (*part_refused)(void* context, size_t number, MultipartStatus why);
};

/// What multipart_finish reports.
struct MultipartResult {
    MultipartStatus status;
    size_t parts;  ///< Parts whose delimiter came.
    /// For Truncated: the number of the part the body broke off in, 0 when it
    /// broke off in a delimiter line.
    size_t broken_part;
    /// Body bytes taken when decoding ended: the whole body for Truncated and
    /// NoBoundaryFound, up to the "--" of the close delimiter for Complete,
    /// otherwise up to the feed position where it ended.
    uint64_t offset;
};

enum class MultipartScan : unsigned char { Search, Boundary, Dash, Padding, LineEnd, Epilogue, Halted };
enum class MultipartPartState : unsigned char { Headers, Content, Skipping };

/// A streaming multipart/form-data decoder (RFC 7578, RFC 2046). Its state is
/// this fixed struct and nothing else: the delimiter, a count of its bytes
/// matched so far, the rest of a delimiter line taken so far, and one part's
/// header block. Keep it in static storage.
/// The members are the parser's own.
struct MultipartParser {
    MultipartCallbacks callbacks;
    char delimiter[3 + kMaxBoundaryLength];  // "\n--" and the boundary
    size_t delimiter_length;
    MultipartScan scan;
    size_t matched;
    bool held_cr;
    bool closing;  // the delimiter line holds the "--" that closes the body
    size_t tail_length;
    char tail[2 + kMaxTransportPadding + 1];  // "--", the padding and a CR
    uint64_t close_offset;
    bool in_part;
    MultipartPartState part_state;
    bool part_begun;
    size_t parts;
    size_t header_length;
    size_t line_start;
    char header[kMaxPartHeaderBytes + 2];  // and the empty line after a block of that size
    uint64_t offset;
    uint64_t end_offset;
    MultipartStatus status;
};

/// Makes `parser` ready for a body whose boundary is `boundary`. Returns
/// false, and leaves the parser unusable, when the boundary is empty, longer
/// than kMaxBoundaryLength or holds a CR or LF.
bool multipart_begin(MultipartParser* parser, const char* boundary, const MultipartCallbacks& callbacks);

/// Takes the next `length` bytes of the body, any number at a time, and
/// calls the callbacks for what they complete. Reads no byte past `length`
/// and keeps no pointer into them past the call. The preamble before the
/// first delimiter and the epilogue after the close delimiter are ignored. A
/// delimiter is LF "--" boundary at the start of the body or of a line, a CR
/// just before the LF taken into it, so that lines may end in CR LF or a bare
/// LF. Right after it, "--" closes the body. Only transport padding (at most
/// kMaxTransportPadding spaces and tabs) may follow on its line (RFC 2046):
/// a line that holds any other byte, or a CR not before its LF, is content
/// and is passed on whole, in order. A delimiter line that the body's end
/// cuts counts as one. Header lines that start with a blank are unfolded
/// into the line before; the first line that is neither a header (it holds
/// a colon) nor folded ends the block and begins the content. Returns false
/// once the body is decoded, stopped or over a limit: the rest need only be
/// read and dropped.
bool multipart_feed(MultipartParser* parser, const char* bytes, size_t length);

/// Ends the body: delivers what a part that broke off had, ends it, and
/// reports how decoding ended. Call once, after the last multipart_feed.
MultipartResult multipart_finish(MultipartParser* parser);
