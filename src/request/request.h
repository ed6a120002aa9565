#pragma once

/// Serves the one request of this process, from the CGI environment and
/// standard input to the page on standard output and the mail hand-off.
/// Returns the exit status, which is always 0.
int run_request();
