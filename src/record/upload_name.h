#pragma once

#include <cstddef>

/// The longest name an uploaded file is stored under.
constexpr size_t kMaxUploadNameLength = 100;
/// Room for such a name and its terminator.
constexpr size_t kUploadNameCapacity = kMaxUploadNameLength + 1;
/// The longest extension, its dot included, that a cut keeps.
constexpr size_t kMaxKeptExtensionLength = 16;

/// Writes the name a visitor's file is stored under: the base name only
/// (everything up to the last "/" or "\" dropped), leading dots dropped,
/// letters, digits, ".", "-" and "_" kept and every other byte (each byte of
/// a UTF-8 sequence too) written as "_"; "_" before a Windows device name
/// (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9 in any case, with or without
/// an extension); "file" when nothing is left. A longer name is cut to
/// kMaxUploadNameLength bytes, or to `capacity` less one when that is less:
/// an extension (the last "." and what follows) of at most
/// kMaxKeptExtensionLength bytes is kept and the text before it cut, any
/// other name is cut at its end. Writes nothing when `capacity` is 0.
void upload_safe_name(const char* visitor_name, char* out, size_t capacity);

/// Writes `safe_name` with "-N" before its extension ("report.pdf", 2 gives
/// "report-2.pdf"), or at its end when it has none or one longer than
/// kMaxKeptExtensionLength bytes ("report", 2 gives "report-2"). The text
/// before "-N" is cut so that the result stays within kMaxUploadNameLength
/// bytes and `capacity`. Returns false, leaving `out` empty where it has
/// room, when `n` is below 1 or no byte of that text would be left.
bool upload_numbered_name(const char* safe_name, int n, char* out, size_t capacity);

/// Room for the name an attachment is given in the mail, its terminator
/// included.
constexpr size_t kAttachmentNameCapacity = 256;

/// Writes the name a kept file should carry in the mail when it is not its
/// stored name `safe_name`: the visitor's base name (as upload_safe_name
/// takes it) with each character that log_quote shows as "?", and `"`, as
/// "_", its extension replaced by that of `safe_name`, so that the mail
/// says what the stored file is; cut between two characters to fit. Returns
/// false, writing "", when the visitor's base name is not valid UTF-8, or
/// when the result would be empty or the same as `safe_name`.
bool upload_attachment_name(const char* visitor_name, const char* safe_name, char* out, size_t capacity);
