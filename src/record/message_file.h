#pragma once

#include <cstddef>
#include <cstdint>

#include "common/clock.h"
#include "common/files.h"
#include "common/text_stream.h"

/// Room for a temporary directory of 255 bytes, the separator, the name
/// pattern and a suffix that makes a taken name free.
constexpr size_t kMessageNameCapacity = 320;

/// Files are measured against the floor at least this often while they
/// are written: with N submissions at once the floor can be crossed by at
/// most about N times this.
constexpr uint64_t kFloorCheckBytes = 1024 * 1024;

/// The per-request record of a submission.
struct MessageFile {
    char name[kMessageNameCapacity];
    bool open;
    bool error;  ///< Creating the file or a write to it has failed.
    TextOut out;
    /// What must stay free (see message_watch_floor), and bytes written
    /// since it was last measured.
    SpaceFloor floor;
    uint64_t since_check;
    /// The floor was reached: no more of the visitor's pairs are written.
    FloorCheck short_of_space;
};

/// Measures the file system against `floor` every kFloorCheckBytes written
/// from now on; once it is reached, message_record_visitor_pair writes
/// nothing more, and the caller ends the record with its cut line.
void message_watch_floor(MessageFile* file, const SpaceFloor& floor);

/// Builds "<dir>/TovanelDDMMYYY-HHMMSS.txt", the year counted from 1900.
void message_build_name(MessageFile* file, const char* temp_dir, const RequestTime& time);

/// Writes the long date text, such as "Friday, August 11, 1995 13:10:12".
void format_date_text(const RequestTime& time, char* out, size_t capacity);

/// The highest suffix the program tries: it covers the requests of one second
/// with room to spare.
constexpr int kMaxMessageSuffix = 9999;

/// Creates the file under its name. A name already taken is never opened:
/// "-1", "-2", ... up to "-<max_suffix>" (at least 1) go before ".txt" until
/// one is free, and `name` becomes it. On failure, all of them taken
/// included, the error state is set, `why` (when given) says why, and later
/// writes do nothing.
/// With `with_folder`, for a submission that may bring files, a name whose
/// ".files" folder is there counts as taken too.
void message_create(MessageFile* file, FailReason* why = nullptr, int max_suffix = kMaxMessageSuffix,
                    bool with_folder = false);

void message_write_sent(MessageFile* file, const RequestTime& time);
/// Writes "<name> = <value> " and a line end: for the gateway's own lines,
/// whose names (Tovanel-Cut) the visitor cannot send.
void message_record_pair(MessageFile* file, const char* name, const char* value);

/// The prefix of the names of the gateway's own lines and control fields.
constexpr char kOwnPrefix[] = "Tovanel-";

/// Writes a pair that the visitor sent, as message_record_pair does but so
/// that it can start no line of its own: in the name each CR and LF is a
/// space, and a name that begins with "Tovanel-" has its "-" shown as "?"
/// unless it is a `control_field` that the gateway reads. In the value
/// each CR and LF is a space; with `keep_breaks` each LF or CR LF is
/// instead a line end and two spaces (a continuation, never a line that
/// reads as a pair) and a lone CR a space.
void message_record_visitor_pair(MessageFile* file, const char* name, const char* value, bool control_field,
                                 bool keep_breaks);
/// Writes "Input = <body>" and a line end; the body up to its first byte 0.
void message_record_raw(MessageFile* file, const char* body);

/// Writes out buffered text; returns false when the file is in error, with
/// `why` (when given) naming the failed write. A failure at creation is
/// left in `why` as message_create put it.
bool message_flush(MessageFile* file, FailReason* why = nullptr);
bool message_in_error(const MessageFile* file);
/// Closes the file and deletes it.
void message_discard(MessageFile* file);
/// Writes out the rest and closes the file, which stays on disk.
void message_close(MessageFile* file);
