#pragma once

#include <string>

/// Reads the first line of a password file, without its line end. The file
/// must belong to the running user and must not be readable by group or
/// others: a password any local user can read is refused rather than used.
/// On failure `err` says why.
bool read_secret_file(const std::string& path, std::string* secret, std::string* err);
