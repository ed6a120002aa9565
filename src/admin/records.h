#pragma once

#include <map>
#include <string>
#include <vector>

// What the spool holds of each submission: its message file and the lines
// of the state file.

/// One line of the state file.
struct StateRecord {
    std::string time;  ///< 2026-03-07T09:09:05+0100
    std::string file;
    std::string state;
    std::string reason;
    unsigned long recipients = 0;
    unsigned long files = 0;
    /// Where the file's first line is among the others: the order in which
    /// the submissions ended, which one second does not tell.
    size_t order = 0;
};

/// The last line of each message file in the spool's state file: a resend
/// adds a line, which then tells. A line that does not end, or does not
/// read as one, is skipped. Empty when there is no state file.
std::map<std::string, StateRecord> read_states(const std::string& spool, std::string* why);

/// The state lines of the submissions whose last line says `held` and is of
/// the day `since` (YYYY-MM-DD) or later, in the order they were held.
std::vector<StateRecord> held_since(const std::string& spool, const std::string& since, std::string* why);

/// What a message file says that a mail is made of.
struct MessageRecord {
    std::string mailto;
    std::string subject;
    std::string sender;
    /// The visitor's names of the files the record lists, "NAME (N bytes)",
    /// in their order; the folder decides which of them are there.
    std::vector<std::string> file_names;
};

/// Reads a message file, opened without following a link; false when it
/// cannot be read.
bool read_message(const std::string& path, MessageRecord* out, std::string* why);

/// The message files of the spool, "Tovanel...txt", sorted by name.
std::vector<std::string> message_files(const std::string& spool, std::string* why);
