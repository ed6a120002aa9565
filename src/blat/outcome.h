#pragma once

#include <string>

/// Where the SMTP dialogue stood when it ended.
enum class Stage { Connect, Greeting, Hello, StartTls, Auth, MailFrom, RcptTo, Data, EndOfData };

/// How a session failed, as the SMTP session code classifies the transfer
/// library's own error.
enum class Failure {
    None,                 ///< the library reported success
    CannotStart,          ///< the library could not be set up: out of memory
    UnexpectedReply,      ///< a reply code other than the one the library wanted
    Refused,              ///< the server refused a command or the access
    SendFailed,           ///< a command was refused, or a send on the connection failed
    LoginDenied,          ///< AUTH was tried and failed
    StartTlsFailed,       ///< STARTTLS was required and not offered, or refused
    NoAuthOffered,        ///< a login is set but the server offers no AUTH; no envelope was sent
    CertificateRejected,  ///< the server's certificate did not verify
    BadLocalSetup,        ///< the CA file, the URL or the protocol is not usable here
    TimedOut,
    CannotConnect,   ///< the connection was refused or the name did not resolve
    ConnectionLost,  ///< nothing more came from the server
    Other,           ///< anything else the library reports
};

/// What one session left behind.
struct SessionOutcome {
    Failure failure = Failure::None;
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
