#pragma once

#include <string>
#include <vector>

#include "common/fail_reason.h"
#include "common/files.h"
#include "common/process.h"

// tovanel-admin: the administrator's checks and tools over the gateway's
// settings and spool. Exit statuses are those of <sysexits.h>.

constexpr int kExitOk = 0;
constexpr int kExitUsage = 64;
constexpr int kExitDataErr = 65;
constexpr int kExitNoInput = 66;
constexpr int kExitUnavailable = 69;
constexpr int kExitSoftware = 70;
constexpr int kExitOsErr = 71;
constexpr int kExitCantCreate = 73;
constexpr int kExitTempFail = 75;
constexpr int kExitNoPerm = 77;
constexpr int kExitConfig = 78;

struct AdminOptions {
    std::string spool;
    std::string cgi_dir;
    bool strict = false;
    bool force = false;
    bool pending = false;
    bool json = false;           ///< one JSON object a line, for scripts
    std::string state;           ///< list --state
    std::string since;           ///< list, export --since, YYYY-MM-DD
    std::string format = "csv";  ///< export --format
    std::string fields;          ///< export --fields, comma-separated
    bool bom = false;            ///< export --bom
    long older_than = 0;         ///< purge --older-than; 0: "Keep days"
    bool include_pending = false;
    bool dry_run = false;
    bool yes = false;                                     ///< erase --yes: remove what was found
    std::string clamd_config = "/etc/clamav/clamd.conf";  ///< check --clamd-config
    std::vector<std::string> arguments;
};

/// What clamd's configuration says of the longest stream it scans.
struct ClamdStreamLimit {
    bool read = false;             ///< The file was read and its value understood.
    unsigned long long bytes = 0;  ///< StreamMaxLength, or clamd's default.
    std::string problem;           ///< Why it was not, when it was not.
};

/// Reads StreamMaxLength from clamd's configuration file at `config_path`.
ClamdStreamLimit clamd_stream_limit(const std::string& config_path);

// The system, in system_posix.cpp.

/// The spool's owner and mode, for the root switch and for check.
struct SpoolFacts {
    bool exists = false;
    bool is_directory = false;
    unsigned owner = 0;
    unsigned group = 0;
    unsigned mode = 0;
    std::string owner_name;
    std::string error;
};
SpoolFacts spool_facts(const std::string& spool);

/// Started as root: becomes the spool's owner (its user, group, no
/// supplementary groups). Refuses a spool that root owns or that group or
/// others may write: its files would then be no one's or anyone's. Started
/// as another user, refuses a spool that is not that user's. Returns
/// kExitOk, or the status to end with, `why` saying why.
int become_spool_owner(const std::string& spool, std::string* why);

/// The names in a folder, without "." and "..", sorted; false when it
/// cannot be read.
bool folder_names(const std::string& dir, std::vector<std::string>* names, std::string* why);

/// Whether `path` is a regular file, its last component not followed.
bool is_regular_file(const std::string& path, unsigned long long* size = nullptr);

/// Whether `path` is a directory itself, not a link to one.
bool is_directory(const std::string& path);

/// The date of the file's last change as YYYY-MM-DD and its time as
/// YYYY-MM-DDTHH:MM:SS local, or "" when it cannot be examined.
std::string file_time(const std::string& path);

/// The local date `days_back` days before today, as YYYY-MM-DD.
std::string local_date(int days_back);

/// Whether the spool's owner, as this process now is, may read `path`.
bool readable(const std::string& path, std::string* why);

/// The first of DIR/blat and PATH's folders' blat that may be run, "" when none.
std::string find_mailer(const std::string& cgi_dir, bool* in_cgi_dir);

/// `path` from the working directory as it is now, for use after change_dir.
std::string absolute_path(const std::string& path);

/// Makes `dir` the working directory, where the gateway's mailer is found.
bool change_dir(const std::string& dir);

/// A temporary file of the test mail's text, 0600 in the spool; "" on failure.
std::string make_temp_file(const std::string& dir, const std::string& text, std::string* why);

/// One line to the system log, as tovanel-admin, for the administrators'
/// record of what was erased.
void system_log(const std::string& line);

/// A file in `dir` for a program's standard output, removed from the folder
/// as soon as it is made, so that only this process reaches it; kNoFile,
/// with `why`, when none can be made.
FileHandle scratch_file(const std::string& dir, std::string* why);

/// What was written to a scratch file; closes it.
std::string scratch_text(FileHandle file);

/// Runs `run` with standard error caught, and gives what it wrote there:
/// the gateway's own settings lines, which check shows as its findings.
std::string capture_standard_error(void (*run)(void* context), void* context);

// The commands.
int run_check(const AdminOptions& options);
int run_list(const AdminOptions& options);
int run_resend(const AdminOptions& options);
int run_release(const AdminOptions& options);
int run_rotate_key(const AdminOptions& options);
int run_held_report(const AdminOptions& options);
int run_test_mail(const AdminOptions& options);
int run_export(const AdminOptions& options);
int run_purge(const AdminOptions& options);
int run_erase(const AdminOptions& options);

/// Mails `text`, written to a temporary message file in the spool, to
/// `address` through the gateway's blat and settings, blat's report on
/// `output`. Returns kExitOk when blat was started, `end` saying how it
/// ended; kExitCantCreate, with a line on standard error, when the message
/// file cannot be made; kExitUnavailable, `failure` saying why, when blat
/// cannot be started.
int mail_text(const AdminOptions& options, const std::string& address, const char* subject, const std::string& text,
              FileHandle output, ProcessEnd* end, FailReason* failure);

/// Text as a JSON string: escaped by JSON's rules, each byte that is not
/// part of valid UTF-8 as U+FFFD.
std::string json_string(const std::string& text);

/// Visitor text as people are shown it: the log quoting rule.
std::string quoted(const std::string& text);
