#pragma once

#include <cstddef>
#include <cstdint>

#include "common/crypto.h"
#include "common/files.h"
#include "record/message_file.h"
#include "record/upload_name.h"
#include "scan/upload_type.h"
#include "scan/virus_scan.h"

/// The most files one submission may bring.
constexpr int kMostUploadFiles = 20;
/// Room for "<message file without .txt>.files/<safe name>-<n>.<ext>".
constexpr size_t kUploadPathCapacity = kMessageNameCapacity + 8 + 168;

enum class UploadEnd {
    Kept,
    OverLimit,  ///< Past "Max upload bytes": nothing of it stays.
    NoSpace,    ///< The file system came below its floor: nothing of it stays.
    Refused,    ///< Its name or first bytes are of a type not allowed: nothing of it stays.
    Failed,
};

/// The files of one submission, kept in a folder beside the message file
/// that is made when the first file arrives.
struct UploadSet {
    char dir[kMessageNameCapacity + 8];
    bool dir_made;
    uint64_t limit;  ///< "Max upload bytes": all files together.
    /// "Allowed upload types"; null keeps every type.
    const char* allowed_types;
    /// How each kept file is scanned; null, or a rule without a scanner,
    /// for no scan.
    const ScanRule* scan;
    /// What must stay free.
    SpaceFloor floor;
    uint64_t since_check;  ///< Bytes written since the floor was last measured.
    uint64_t kept_bytes;   ///< Bytes of the files kept so far.
    int kept;
    char paths[kMostUploadFiles][kUploadPathCapacity];
    /// The name each kept file should carry in the mail, where it is not
    /// its stored name (upload_attachment_name); "" where it is.
    char mail_names[kMostUploadFiles][kAttachmentNameCapacity];
    /// Each kept file's SHA-256 is taken as it is written, into `digests`.
    bool hashing;
    unsigned char digests[kMostUploadFiles][kSha256Bytes];
    /// The type each kept file was checked to be; null while types are not
    /// checked.
    const char* types[kMostUploadFiles];
    bool failed;  ///< A file could not be written: the record failed.
    FailReason failure;
    // The file being received.
    FileHandle current;
    char current_path[kUploadPathCapacity];
    char current_mail_name[kAttachmentNameCapacity];
    uint64_t current_bytes;
    Sha256Stream current_hash;
    bool current_over;
    /// Given up because the floor was reached (Above while it was not).
    FloorCheck current_short;
    /// The type check: the end of the visitor's name, which holds any
    /// extension that can be listed, the first bytes as they come, and once
    /// they are in, the type found (null: not allowed).
    char current_name_end[32];
    unsigned char head[kTypeHeadBytes];
    size_t head_length;
    /// The first bytes are still wanted: types are checked and the file
    /// not judged yet.
    bool head_open;
    bool current_judged;
    bool current_text;
    const char* current_type;
    /// A file's bytes reach it in pieces of this size: the parser hands
    /// them over between every line end of a binary file.
    char pending[65536];
    size_t pending_length;
};

/// Starts a set for the message file `message_name` (ending in ".txt"),
/// its files written while `floor` holds, without hashing them.
void uploads_open(UploadSet* set, const char* message_name, uint64_t limit, const SpaceFloor& floor = SpaceFloor{},
                  const char* allowed_types = nullptr, const ScanRule* scan = nullptr);

/// Starts a file under a safe form of the visitor's name; false when the
/// folder or the file cannot be made (then `set->failed`). Below the floor
/// (with room for the file and its folder) no file is made, and the file's
/// bytes are only counted.
bool upload_begin(UploadSet* set, const char* visitor_name);

/// Adds content to the file. Past the limit, or once the floor is reached
/// (measured every kFloorCheckBytes), the file is given up: its bytes are
/// still counted, so that the record can say how large it was.
void upload_write(UploadSet* set, const char* data, size_t length);

/// Ends the file: Kept, OverLimit or Refused (nothing of it stays), or
/// Failed (a write failed: `set->failed`). `size` is its whole size. With
/// `allowed_types` the type is judged from the first kTypeHeadBytes as soon
/// as they are in: a file refused then is written no further.
UploadEnd upload_end(UploadSet* set, uint64_t* size);

/// Removes the file that upload_end has just kept: it is not to be mailed
/// after all.
void upload_drop_last(UploadSet* set);

/// Ends the set once the body is read: a file still open (the body broke
/// off in it) is given up, and a folder that keeps no file is removed.
void uploads_close(UploadSet* set);

/// Removes every file of the set and its folder, after a failed record.
void uploads_discard(UploadSet* set);
