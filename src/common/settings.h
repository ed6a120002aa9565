#pragma once

#include <cstddef>

/// Reads a string value under HKEY_LOCAL_MACHINE, such as key
/// "SOFTWARE\Public Domain\Blat", value "SMTP server". On Windows this is the
/// registry; elsewhere a file in the registry export format, named by the
/// environment variable TOVANEL_SETTINGS or else by the build's default.
/// Returns false, leaving `out` empty, when the key or value is missing or the
/// value with its terminator does not fit in `capacity` bytes.
bool settings_read(const char* key, const char* value_name, char* out, size_t capacity);
