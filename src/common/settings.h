#pragma once

#include <cstddef>

#include "common/fail_reason.h"

// Settings are values of keys under HKEY_LOCAL_MACHINE, such as key
// "SOFTWARE\Public Domain\Blat", value "SMTP server". On Windows they are the
// registry; elsewhere a file in the registry export format (see reg_file.h),
// named by the environment variable TOVANEL_SETTINGS or else by the build's
// default (common/build_config.h), read once per process. Key paths and value
// names compare ignoring ASCII case.

/// Reads a string value. Returns false, leaving `out` empty, when the key or
/// value is missing, the file cannot be read, or the value with its
/// terminator does not fit in `capacity` bytes. A dword is given as its
/// decimal text; on Windows the value's type is not looked at.
bool settings_read(const char* key, const char* value_name, char* out, size_t capacity);

enum class SettingStatus { Missing, Found, Unusable };

/// The room settings_for_each_value gives each value, its terminator included.
constexpr size_t kSettingValueCapacity = 65536;

/// Whether the settings as a whole can be used. On POSIX, false when the file
/// named by TOVANEL_SETTINGS does not exist, or the file (that one or the
/// default) exists but cannot be read, is not a regular file, is over 1 MiB,
/// or has a syntax error (see reg_file_check). Only the default file being
/// absent means "nothing set": usable, every value Missing. On Windows the
/// registry is always usable. `why` (may be null) gets why, as
/// "settings file PATH: line N: what is wrong" or
/// "settings file PATH: system error text"; empty when usable.
bool settings_usable(FailReason* why);

/// A string value (REG_SZ; in the file a "quoted" value). Found: copied whole
/// to `out`. Missing: key or value absent (or deleted with "=-"). Unusable:
/// the settings as a whole are unusable, or the value is of another type
/// (dword:, hex:, hex(2):, hex(7):, ...), holds byte 0, or does not fit in
/// `capacity` with its terminator. `out` is empty unless Found. `why`
/// (may be null) gets, when Unusable, which value and why, for a log line;
/// never the value. Empty otherwise.
SettingStatus settings_get_string(const char* key, const char* value_name, char* out, size_t capacity, FailReason* why);

/// A number: a decimal string value (blanks around it allowed, digits only
/// otherwise, no sign) or a dword, within [min, max]. Unusable as for
/// settings_get_string, and also when out of range, not a number, or of
/// another type. `*out` is set only when Found.
SettingStatus settings_get_number(const char* key, const char* value_name, unsigned long min, unsigned long max,
                                  unsigned long* out, FailReason* why);

/// Receives one value of a key: its name and, when `status` is Found, its
/// text; when Unusable the value is empty (and so is a name that cannot be
/// used: too long for a registry name, or holding byte 0).
using SettingVisitor = void (*)(void* context, const char* name, SettingStatus status, const char* value);

/// Calls `visit` once for each value of `key` in file (or registry) order,
/// the last definition of a name winning as on import (a name defined twice
/// is visited once, with its last value). A value that is not a string, or
/// too long for kSettingValueCapacity, is visited with status Unusable.
/// Returns Missing when the key is absent, Unusable when the settings are
/// unusable, the key has too many values to list (in the file, more than
/// kRegFileMaxKeyValues lines) or the registry fails while listing (values
/// may have been visited: drop them), else Found. `why` (may be null)
/// gets, when Unusable is returned, why; else, when a value was visited as
/// Unusable, why for the first such value; else it is empty. Not reentrant:
/// `visit` must not call it again.
SettingStatus settings_for_each_value(const char* key, SettingVisitor visit, void* context, FailReason* why);

/// False only when `key` is known to hold no value (absent, or empty): every
/// value of it would be Missing. True when it may hold one.
bool settings_key_has_values(const char* key);

/// Where the settings come from, for a line that names them: the file's
/// path as log lines show it (POSIX), "HKEY_LOCAL_MACHINE" (Windows).
const char* settings_source();

/// Calls `visit` once for each key directly below `parent` (such as
/// "SOFTWARE") that the settings hold, with its whole path below
/// HKEY_LOCAL_MACHINE as written. In the file: each section line that
/// names one, a key written in two sections visited twice; a file of more
/// sections than the program indexes is not listed. In the registry: each
/// subkey.
void settings_for_each_key(const char* parent, void (*visit)(void* context, const char* key), void* context);

/// Calls `visit` with the name of each value of `key`, as
/// settings_for_each_value lists them but without reading the values: for
/// a check of the names alone, which every request makes. Nothing when the
/// settings are unusable or the key is absent.
void settings_for_each_name(const char* key, void (*visit)(void* context, const char* name), void* context);

/// Forgets the settings read so far, so that the next call reads them again.
/// For tests, which change the settings between cases.
void settings_forget();
