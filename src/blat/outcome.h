#pragma once

#include <string>

/// Where the SMTP dialogue stood when it ended.
enum class Stage { Connect, Greeting, Hello, StartTls, Auth, MailFrom, RcptTo, Data, EndOfData };

/// What one session left behind, as the transfer library reported it.
struct SessionOutcome {
    int curl_code = 0;    // a CURLcode
    long reply_code = 0;  // the last reply code the server sent, 0 if none
    Stage stage = Stage::Connect;
    std::string reply;  // the server's last reply line, made printable
    std::string error;  // the library's own words
};

struct Verdict {
    int exit_code;
    std::string line;  // one report line
};

/// Turns a session's end into an exit code and a line for the report:
/// 0 only for a clean end after the reply to the end of data; 75 for a 4xx
/// reply, a refused connection or a timeout before the end of data; 69 for a
/// 5xx reply or a server that cannot be trusted or lacks what is required;
/// 76 for a protocol failure, or when the connection was lost or timed out
/// after the end of data, where the outcome is unknown.
Verdict judge_outcome(const SessionOutcome& outcome);

/// "RCPT TO", "end of data" and so on, for the report.
const char* stage_name(Stage stage);
