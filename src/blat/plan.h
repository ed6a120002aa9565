#pragma once

#include <string>
#include <vector>

#include "blat/options.h"

/// The raw text of each setting under "SOFTWARE\Public Domain\Blat"; empty
/// when the setting is absent.
struct Settings {
    std::string smtp_server;
    std::string smtp_port;
    std::string sender;
    std::string local_domain;
    std::string tls;
    std::string ca_file;
    std::string login;
    std::string password_file;
    std::string timeout;
    std::string charset;
};

/// The key blat reads its settings under.
constexpr char kBlatSettingsKey[] = "SOFTWARE\\Public Domain\\Blat";

/// Reads each of them from the settings (common/settings.h), as blat does
/// before every mail and `tovanel-admin check` judges them.
Settings read_settings();

enum class TlsMode { None, StartTls, Smtps };

/// Everything one mailing needs, checked: nothing in here can steer the
/// SMTP dialogue or the URL handed to the transfer library.
struct Plan {
    std::string host;  // a name, a dotted quad, or an IPv6 literal in brackets
    int port = 0;
    bool loopback = false;
    TlsMode tls = TlsMode::None;
    std::string sender;
    std::string reply_to;  // empty when none is given
    std::vector<std::string> recipients;
    std::string ca_file;
    std::string login;
    std::string password_file;
    std::string charset;
    long timeout_seconds = 0;
    long response_timeout_seconds = 0;
};

/// Combines the command line with the settings. Returns 0 with `plan` filled,
/// or the exit code (65 for a bad address, 78 for a configuration error) with
/// the reason in `err`.
int make_plan(const Options& options, const Settings& settings, Plan* plan, std::string* err);

/// Why `address` cannot go into the envelope, or null when it can: no
/// control bytes (a CR or LF would start a second SMTP command), no angle
/// brackets, no leading "-", not empty, at most 254 bytes.
const char* address_problem(const std::string& address);

/// Splits a comma-separated list, trimming spaces and tabs around each entry.
std::vector<std::string> split_recipients(const std::string& list);

/// Reads HOST, HOST:PORT, [IPV6] or [IPV6]:PORT; a bare IPv6 literal is
/// taken whole. `port` is 0 when none is given. False when the host or port
/// is not well formed.
bool parse_server(const std::string& text, std::string* host, int* port);

/// Whether the host names this machine without a lookup: 127.0.0.0/8, ::1
/// or "localhost".
bool is_loopback_host(const std::string& host);

/// `text` fit for one report line: control bytes shown as "?", cut to `limit`.
std::string shown(const std::string& text, size_t limit = 200);

const char* tls_mode_name(TlsMode mode);
