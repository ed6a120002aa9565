#pragma once

#include <cstddef>
#include <cstdint>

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
CreateResult file_create_new(const char* path, FileHandle* out);

/// Creates or empties a file that only its owner may read, refusing a symbolic
/// link in its place. The handle is not inherited by children.
FileHandle file_create_or_empty(const char* path);

/// True when something, a symbolic link included, is there under the name.
bool file_exists(const char* path);

/// Opens an existing file for reading; kNoFile on failure.
FileHandle file_open_read(const char* path);

/// Reads up to `size` bytes; returns the count, 0 at the end, -1 on failure.
long file_read(FileHandle file, char* buffer, size_t size);

/// Writes all `size` bytes; returns false when any could not be written.
bool file_write(FileHandle file, const char* data, size_t size);

/// Returns false when the system reports a failure at close.
bool file_close(FileHandle file);

bool file_remove(const char* path);

FileHandle standard_input();
FileHandle standard_output();

/// Makes the standard streams fit for raw, untranslated use and keeps a
/// browser that goes away from ending the process.
void standard_streams_prepare();
