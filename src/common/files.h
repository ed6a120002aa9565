#pragma once

#include <cstddef>
#include <cstdint>

#include "common/fail_reason.h"

/// A platform file: a descriptor on POSIX, a HANDLE on Windows.
using FileHandle = intptr_t;
constexpr FileHandle kNoFile = -1;

/// Joins a directory and a file name.
extern const char kPathSeparator;
/// Where message files go when TEMP is absent.
extern const char kDefaultTempDir[];

enum class CreateResult { Created, Exists, Failed };

/// Creates a new file that only its owner may read, never opening an existing
/// file or following a symbolic link. The handle is not inherited by children.
CreateResult file_create_new(const char* path, FileHandle* out, FailReason* why = nullptr);

/// Opens a file of our own for reading and writing: creates it when absent
/// (owner only, never through a symbolic link); when it exists, opens it
/// without following a link or blocking, and takes it only when it is a
/// regular file with one link that belongs to this process's user (on
/// Windows: a plain file, not a link or reparse point); one that a rename
/// replaced as it was opened is opened again under its name. With `empty` it is
/// then emptied. A FIFO, a hard link or another user's file planted in a
/// shared directory is refused. kNoFile on failure. Not inherited by children.
/// `why` names the file as `shown` when given (a quoted path that holds
/// visitor text), else as `path`.
FileHandle file_open_private(const char* path, bool empty, FailReason* why = nullptr, const char* shown = nullptr);

/// True when something, a symbolic link included, is there under the name.
bool file_exists(const char* path);

/// True when `path` no longer names the open `file`: another process renamed
/// a new file over it (tovanel-admin's rewrite of the state file). On
/// Windows, where nothing replaces a file the gateway keeps, always false.
bool file_replaced(FileHandle file, const char* path);

/// Opens an existing regular file for reading without following a symbolic
/// link in its last component and without blocking on a FIFO or device; a
/// directory, FIFO, device or link is refused. kNoFile on failure. `why`
/// names the file as `shown` when given, as file_open_private does.
FileHandle file_open_regular(const char* path, FailReason* why = nullptr, const char* shown = nullptr);

/// Reads up to `size` bytes; returns the count, 0 at the end, -1 on failure.
long file_read(FileHandle file, char* buffer, size_t size);

/// Writes all `size` bytes; returns false when any could not be written,
/// with the system's error code in `error_code` when given.
bool file_write(FileHandle file, const char* data, size_t size, int* error_code = nullptr);

/// Returns false when the system reports a failure at close.
bool file_close(FileHandle file);

bool file_remove(const char* path);

/// The absolute path of `path` with "." and ".." resolved, and on POSIX
/// every symbolic link too; false when it cannot be resolved or does not fit.
bool file_resolve(const char* path, char* out, size_t capacity);

/// Creates a directory that only its owner may enter; fails when anything
/// is already there under the name.
bool dir_create_private(const char* path, FailReason* why = nullptr);

/// Removes an empty directory.
bool dir_remove(const char* path);

enum class DirAccess {
    Private,  ///< Only this process's user may change what is in it.
    Shared,   ///< Another user may: it is theirs, or open to them.
    Unknown,  ///< Not a directory, or it cannot be examined.
};

/// Whether files kept across requests may live in `dir`: Private only when the
/// directory (on POSIX the one a symbolic link names; on Windows never a
/// link or junction) belongs to this process's user (the effective uid; on Windows
/// the token's user) and no one else may create, replace or remove what is
/// in it. On POSIX: no write permission for group or others, whatever the
/// sticky bit. On Windows: an access list that allows Everyone, Users and
/// Authenticated Users none of write, add a file or subdirectory, append,
/// delete what is inside, change the list or the owner, nor GENERIC_WRITE or
/// GENERIC_ALL, counting entries that only what is created inside inherits;
/// a directory without an access list, which allows everyone everything, is
/// not private.
/// Otherwise `why` says "DIR: is writable by group or others" (Windows:
/// "DIR: is writable by Everyone, Users or Authenticated Users"),
/// "DIR: belongs to another user", "DIR: is a symbolic link or junction"
/// (Windows), "DIR: has no access list" (Windows) for Shared; for Unknown
/// "DIR: is not a directory" (POSIX), or "cannot open DIR: " (Windows) or
/// "cannot examine DIR: " with the system's words.
DirAccess dir_access(const char* dir, FailReason* why = nullptr);

/// What an unprivileged user may still make on a file system.
struct FreeSpace {
    uint64_t bytes;
    uint64_t inodes;
    /// False where the file system keeps no count of inodes (btrfs reports
    /// none; Windows has nothing that stands in for one).
    bool inodes_known;
};

/// The room left on the file system that holds `dir`.
bool file_free_space(const char* dir, FreeSpace* out, FailReason* why = nullptr);

/// What must stay free where a submission's files are written: "Minimum
/// free space" in bytes and "Minimum free inodes"; 0 checks nothing.
struct SpaceFloor {
    uint64_t bytes;
    uint64_t inodes;
    /// The folder whose file system is measured.
    const char* dir;
};

enum class FloorCheck { Above, ShortOfBytes, ShortOfInodes };

/// Whether the file system of `floor.dir` keeps `floor` free with
/// `more_bytes` and `more_inodes` still to be made. A file system that cannot be
/// measured, or that counts no inodes, passes what it cannot tell: the
/// writes report their own failure.
FloorCheck space_above_floor(const SpaceFloor& floor, uint64_t more_bytes, uint64_t more_inodes);

/// What a check below the floor found, for the record and the log: "less
/// than 100 MiB free" or "fewer than 10000 inodes free".
void floor_words(const SpaceFloor& floor, FloorCheck check, char* out, size_t capacity);

FileHandle standard_input();
FileHandle standard_output();

/// Makes the standard streams fit for raw, untranslated use and keeps a
/// browser that goes away from ending the process.
void standard_streams_prepare();
