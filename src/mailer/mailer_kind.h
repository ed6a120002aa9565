#pragma once

// What the mailer that the gateway starts is: the project's blat on POSIX,
// the outside blat.exe on Windows.

/// What the mailer's exit status means, such as "temporary failure" for 75,
/// for the log; null where the status is the mailer's own affair (the
/// outside mailer on Windows numbers its own).
const char* mailer_status_meaning(int status);

/// Whether the mailer takes "-attachname NAME" and "-attachtype TYPE" after
/// "-attach FILE" (the project's blat does; the outside mailer on Windows
/// knows no such option).
bool mailer_names_attachments();
