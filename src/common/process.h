#pragma once

#include "common/files.h"

/// Finds `program` (on Windows, `program` followed by ".exe") in the working
/// directory, then in the directories of PATH, and runs it with `argv`
/// (argv[0] included, null-terminated), without a shell, its standard output
/// on `output`, its standard input and error those of this process. Waits
/// for it without a time limit.
/// Returns false when it could not be found or started; otherwise true, with
/// `exit_status` its exit status, or -1 when it did not end normally.
bool process_run(const char* program, const char* const* argv, FileHandle output, int* exit_status);
