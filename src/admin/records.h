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

/// One pair of a message file: its value's continued lines joined with LF,
/// and so the lines of a raw body ("Input") that read as no pair.
struct RecordPair {
    std::string name;
    std::string value;
};

/// The pairs of a message file in their order, without the Sent line;
/// false when it cannot be read.
bool read_pairs(const std::string& path, std::vector<RecordPair>* out, std::string* why);

/// The visitor's name of a kept file from its record value "NAME (N bytes)";
/// false for a value of another shape.
bool kept_file_value(const std::string& value, std::string* name);

/// For each of the visitor's file names, in order, the name of the file in
/// `stored` (the regular files of the submission's folder) that the gateway
/// gave it, "" where there is none; each stored name is given once.
std::vector<std::string> match_kept_files(const std::vector<std::string>& visitor_names,
                                          const std::vector<std::string>& stored);

enum class SpoolName {
    Other,
    Message,  ///< TovanelDDMMYYY-HHMMSS[-N].txt
    Folder,   ///< TovanelDDMMYYY-HHMMSS[-N].files
};

/// Which of the gateway's names `name` is, by its exact pattern.
SpoolName spool_name_kind(const std::string& name);

/// A submission as list, export, purge and erase see it: its message file,
/// the state file's time and state for it (else the file's time and
/// kUnknownState), in the order they ended.
struct Submission {
    std::string file;
    std::string time;
    std::string state;
    size_t order = 0;
};

constexpr char kUnknownState[] = "unknown (before state was kept)";

/// The spool's message files, sorted as list shows them, from `since`
/// (YYYY-MM-DD; "" for all) on. False, `why` saying why, when the spool
/// cannot be read; a state file that cannot be read sets `state_problem`.
bool spool_submissions(const std::string& spool, const std::string& since, std::vector<Submission>* out,
                       std::string* why, std::string* state_problem);
