#pragma once

#include <cstddef>

/// Finds a string value of a key under HKEY_LOCAL_MACHINE, such as
/// "SOFTWARE\Vendor\Product", in the text of a registry export file
/// ("Windows Registry Editor Version 5.00", sections such as
/// [HKEY_LOCAL_MACHINE\SOFTWARE\Vendor\Product], lines such as
/// "Name"="value" with \\ and \" escapes). Key paths and value names are
/// compared ignoring case, as the registry does; the last section and line
/// that match win, as they would on import. A dword value is given as its
/// decimal text.
/// Returns false when the header, section or value is missing, or when the
/// value with its terminator does not fit in `capacity` bytes.
bool reg_file_find(const char* text, size_t length, const char* key_path, const char* value_name, char* out,
                   size_t capacity);
