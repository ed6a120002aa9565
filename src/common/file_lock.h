#pragma once

#include <cstddef>
#include <cstdint>

#include "common/files.h"

// A small file that the gateway's processes share: one exclusive lock around
// each use, and reads and writes at a given place, so that a change touches
// only the bytes it changes.

/// Takes an exclusive lock on the whole of `file` without blocking: while
/// another open handle holds it (in this process or another), tries again
/// after short sleeps until about `max_wait_ms` have passed (0: one try).
/// The lock belongs to this open handle and ends with file_unlock or when the
/// handle is closed. Returns false when the lock was not had in that time or
/// the system cannot lock the file.
bool file_lock_exclusive(FileHandle file, int max_wait_ms);

/// Releases the lock that file_lock_exclusive took.
void file_unlock(FileHandle file);

/// Reads up to `size` bytes from `offset` on, whatever the handle's position;
/// stops early only at the end of the file. Returns the count, -1 on failure.
long file_read_at(FileHandle file, uint64_t offset, char* buffer, size_t size);

/// Writes all `size` bytes at `offset`, whatever the handle's position.
/// Returns false when any could not be written.
bool file_write_at(FileHandle file, uint64_t offset, const char* data, size_t size);

/// Writes all `size` bytes at the end of the file in one write, so that
/// lines appended by processes at once never interleave (O_APPEND on POSIX,
/// the end-of-file offset on Windows). Returns false when the system wrote
/// fewer, with the system's error code in `error_code` when given.
bool file_append(FileHandle file, const char* data, size_t size, int* error_code = nullptr);
