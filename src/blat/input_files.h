#pragma once

#include <cstddef>
#include <string>

/// Whether a path may reach its file through a symbolic link.
enum class Links { Follow, Refuse };

/// Reads the whole of an existing regular file of at most `max_bytes`. The
/// file is opened without blocking, so that a FIFO or a device in its place
/// cannot hang the mailer, and with Links::Refuse not through a symbolic
/// link; the file that was opened is judged, not whatever the path names a
/// moment later. Returns false with "PATH: reason" in `err` when the file
/// cannot be opened or read, is not a regular file or is larger than
/// `max_bytes`.
bool read_regular_file(const std::string& path, size_t max_bytes, Links links, std::string* bytes, std::string* err);

/// Reads the first line of a password file, without its line end. The file
/// is opened as `read_regular_file` opens it, never through a symbolic link,
/// and must belong to the running user with no permission for group or
/// others to read or write it: a password that another local user can read
/// or replace is refused rather than used. On failure `secret` is empty and
/// `err` says "PATH: reason".
bool read_secret_file(const std::string& path, std::string* secret, std::string* err);
