#pragma once

#include <cstddef>
#include <cstdint>

#include "common/files.h"
#include "common/form_fields.h"
#include "record/message_file.h"
#include "record/uploads.h"
#include "request/form_decode.h"

/// The most file parts one submission may bring, kept or not.
constexpr size_t kMostFileParts = 20;

/// What decoding a multipart body left for the answer and the log.
struct MultipartReport {
    /// Fields whose file was not kept: over "Max upload bytes", with the
    /// file system at its floor, of a type not allowed, or not scanned.
    const char* dropped[kMostFileParts];
    size_t dropped_count;
    /// Which of them: each has its own notice after the page.
    bool dropped_over_limit;
    bool dropped_short_of_space;
    /// Of a type that "Allowed upload types" does not keep.
    bool dropped_type;
    /// Not scanned, with "Virus scan unavailable" refuse.
    bool dropped_unscanned;
    /// A scanned file held a virus: it was removed, and the submission is
    /// held.
    bool virus_found;
    /// The body's length, as announced.
    uint64_t announced;
};

/// Decodes a multipart/form-data body of `announced` bytes from `input`,
/// read as bytes (no line-end translation) and never past `announced`.
/// Each part without a filename is one pair, handled as a pair of a
/// form-encoded body is (control fields, the watch, the record; CR and LF
/// in the value each become a space); the names and values of these parts
/// together get at most `max_form_bytes`. A file part is recorded as
/// "FIELD = NAME (N bytes)" when `uploads` keeps it, "(not kept)" when files
/// are off (a limit of 0), "(N bytes, over the limit, not kept)" past the
/// limit, and "FIELD = " for an empty file input; it never sets a control
/// field. Past a limit (form bytes, 1000 parts, 20 files, an 8 KiB part
/// header) the rest is read and dropped, and the record ends with a
/// Tovanel-Cut line. Log lines name the limit or where the body broke off,
/// and each reading of a part that no browser sends (no name, a byte 0, a
/// header line without a colon, `filename*` alone, a transfer encoding); a
/// part with neither name nor content records nothing, and a body whose
/// only delimiter closes it after other text is recorded raw.
/// A file that cannot be written leaves `uploads->failed`.
void multipart_decode(FileHandle input, uint64_t announced, const char* boundary, char* buffer, size_t max_form_bytes,
                      FormFields* fields, MessageFile* message, const DecodeWatch& watch, UploadSet* uploads,
                      MultipartReport* report);
