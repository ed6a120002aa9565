#pragma once

/// What the mailer's exit status means, such as "temporary failure" for 75,
/// for the log; null where the status is the mailer's own affair (the
/// outside mailer on Windows numbers its own).
const char* mailer_status_meaning(int status);
