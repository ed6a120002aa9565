#pragma once

#include "common/files.h"

/// How a child ended: its exit status, or on POSIX the signal that ended it.
struct ProcessEnd {
    bool exited;  ///< Ended by itself; false when a signal ended it.
    int code;     ///< The exit status, or the signal's number.
};

/// Undoes what a web server may have set that would keep us from learning
/// how a child ended: a SIGCHLD that is ignored makes the system reap the
/// child itself.
void child_status_prepare();

/// Finds `program` (on Windows, `program` followed by ".exe") in the working
/// directory, then in the directories of PATH, and runs it with `argv`
/// (argv[0] included, null-terminated), without a shell, its standard output
/// on `output`, its standard input on the null device, its standard error
/// that of this process, and a short fixed environment: nothing of the
/// request (cookies, authorization) reaches it. On POSIX that is PATH, TZ,
/// LANG, LC_* and TOVANEL_SETTINGS where set; on Windows the system's own
/// variables that a program needs (SystemRoot, SystemDrive, windir, PATH,
/// PATHEXT, TEMP, TMP, ComSpec, USERPROFILE). Waits without a time limit.
/// Returns false, with `why`, when it could not be found or started.
bool process_run(const char* program, const char* const* argv, FileHandle output, ProcessEnd* end,
                 FailReason* why = nullptr);
