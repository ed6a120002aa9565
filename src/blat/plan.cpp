/*
 * Merges the command line and the raw settings into one checked Plan, or stops at the first
 * problem with an exit code and a message. make_plan keeps a fixed order because later choices
 * rest on earlier ones: the host tells whether the mail stays on this machine, that picks the
 * default TLS mode, and the mode picks the default port and whether a login is allowed. The local
 * domain is checked before it completes any address. A failure can leave the plan half filled, so
 * it is usable only when the result is 0.
 */
#include "blat/plan.h"

#include <cstdlib>
#include <cstring>

#include "blat/exit_codes.h"
#include "common/strings.h"

namespace {

const size_t kMaxAddressLength = 254;
const size_t kMaxCharsetLength = 40;
const long kDefaultTimeout = 60;
const long kDefaultResponseTimeout = 30;
const long kMaxTimeout = 3600;
const int kDefaultPort = 25;
const int kDefaultSmtpsPort = 465;

bool is_hex(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// True for empty text, so each caller rules that out or puts in a default first.
bool all_of(const std::string& text, bool (*allowed)(char)) {
    for (char c : text) {
        if (!allowed(c))
            return false;
    }
    return true;
}

bool is_ipv6_char(char c) {
    return is_hex(c) || c == ':' || c == '.';
}

bool is_charset_char(char c) {
    return is_ascii_alnum(c) || c == '-' || c == '_' || c == '.' || c == ':' || c == '+';
}

bool is_domain(const std::string& text) {
    return is_domain_name(text.data(), text.size());
}

// Decimal text within [low, high]; false for anything else, signs included.
bool parse_bounded(const std::string& text, long low, long high, long* value) {
    // At most nine digits keep strtol within a 32-bit long: 999999999 fits, ten digits might not.
    // Leading zeros pass, so "0025" is 25.
    if (text.empty() || text.size() > 9 || !all_of(text, is_ascii_digit))
        return false;
    long n = std::strtol(text.c_str(), nullptr, 10);
    if (n < low || n > high)
        return false;
    *value = n;
    return true;
}

bool parse_port(const std::string& text, int* port) {
    long value = 0;
    if (!parse_bounded(text, 1, 65535, &value))
        return false;
    *port = static_cast<int>(value);
    return true;
}

bool parse_tls(const std::string& text, bool loopback, TlsMode* mode) {
    if (text.empty()) {
        // A submission never crosses a network in the clear unless the
        // administrator says so.
        *mode = loopback ? TlsMode::None : TlsMode::StartTls;
        return true;
    }
    if (equals_ascii_nocase(text.c_str(), "starttls"))
        *mode = TlsMode::StartTls;
    else if (equals_ascii_nocase(text.c_str(), "smtps"))
        *mode = TlsMode::Smtps;
    else if (equals_ascii_nocase(text.c_str(), "none"))
        *mode = TlsMode::None;
    else
        return false;
    return true;
}

// Appends the local domain to a bare name, then checks the result.
bool complete_address(const std::string& raw, const std::string& local_domain, const char* role, std::string* address,
                      std::string* err) {
    *address = raw;
    // An empty entry stays empty, so that it is refused as such; as "@example.org" it would pass
    // address_problem. The check below sees the completed address, so the length limit covers the
    // added domain too.
    if (!local_domain.empty() && !raw.empty() && raw.find('@') == std::string::npos)
        *address = raw + "@" + local_domain;
    const char* problem = address_problem(*address);
    if (problem) {
        *err = std::string(role) + " \"" + shown(*address) + "\" " + problem;
        return false;
    }
    return true;
}

}  // namespace

std::string shown(const std::string& text, size_t limit) {
    // The limit counts bytes of `text`, so the "..." comes on top of it; text of exactly `limit`
    // bytes stays whole.
    size_t length = text.size() < limit ? text.size() : limit;
    std::string out(length + 1, '\0');
    out.resize(copy_shown(&out[0], out.size(), text.data(), length));
    if (text.size() > limit)
        out += "...";
    return out;
}

const char* tls_mode_name(TlsMode mode) {
    switch (mode) {
    case TlsMode::StartTls:
        return "starttls";
    case TlsMode::Smtps:
        return "smtps";
    case TlsMode::None:
        break;
    }
    return "none";
}

const char* address_problem(const std::string& address) {
    if (address.empty())
        return "is empty";
    if (address.size() > kMaxAddressLength)
        return "is longer than 254 bytes";
    if (address[0] == '-')
        return "starts with \"-\"";
    for (char ch : address) {
        // Where char is signed, a byte from 0x80 up is negative and would count as a control
        // character; the cast lets UTF-8 bytes through.
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F)
            return "holds a control character";
        if (c == '<' || c == '>')
            return "holds an angle bracket";
    }
    return nullptr;
}

// Empty entries are kept: "anna, ,ben" gives three and an empty list gives one. make_plan
// therefore refuses a stray comma, and a plan that succeeds has at least one recipient.
std::vector<std::string> split_recipients(const std::string& list) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t comma = list.find(',', start);
        size_t end = comma == std::string::npos ? list.size() : comma;
        size_t first = start, last = end;
        while (first < last && (list[first] == ' ' || list[first] == '\t'))
            ++first;
        while (last > first && (list[last - 1] == ' ' || list[last - 1] == '\t'))
            --last;
        out.push_back(list.substr(first, last - first));
        if (comma == std::string::npos)
            return out;
        start = comma + 1;
    }
}

bool parse_server(const std::string& text, std::string* host, int* port) {
    *port = 0;
    std::string port_text;
    // Tells "host" from "host:": an empty port after the colon still counts as given, and
    // parse_port refuses it.
    bool has_port = false;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos || close < 2)
            return false;
        std::string inner = text.substr(1, close - 1);
        if (!all_of(inner, is_ipv6_char) || inner.find(':') == std::string::npos)
            return false;
        *host = text.substr(0, close + 1);
        // For "[::1]:25", close is 4, the host is the first five characters and the port text
        // starts at index 6.
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':')
                return false;
            port_text = text.substr(close + 2);
            has_port = true;
        }
    } else {
        size_t colon = text.find(':');
        // With two or more colons the text is taken as a bare IPv6 literal, so "::1:25" is all
        // address and a port needs brackets. They are added here because is_loopback_host and the
        // URL built in smtp_send expect them.
        if (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos) {
            if (!all_of(text, is_ipv6_char))
                return false;
            *host = "[" + text + "]";
        } else {
            *host = text.substr(0, colon);
            if (!is_domain(*host))
                return false;
            if (colon != std::string::npos) {
                port_text = text.substr(colon + 1);
                has_port = true;
            }
        }
    }
    return !has_port || parse_port(port_text, port);
}

bool is_loopback_host(const std::string& host) {
    if (host == "[::1]" || equals_ascii_nocase(host.c_str(), "localhost"))
        return true;
    // A dotted quad whose first part is 127; a name such as 127.example.org
    // is not one.
    if (host.compare(0, 4, "127.") != 0)
        return false;
    int parts = 2, digits = 0;
    for (size_t i = 4; i < host.size(); ++i) {
        if (host[i] == '.') {
            if (digits == 0)
                return false;
            ++parts;
            digits = 0;
        } else if (is_ascii_digit(host[i]) && digits < 3) {
            ++digits;
        } else {
            return false;
        }
    }
    return parts == 4 && digits > 0;
}

int make_plan(const Options& options, const Settings& settings, Plan* plan, std::string* err) {
    *plan = Plan();

    const std::string& server = options.server.empty() ? settings.smtp_server : options.server;
    if (server.empty()) {
        *err = "no SMTP server: give -server or set \"SMTP server\"";
        return kExitConfig;
    }
    if (!parse_server(server, &plan->host, &plan->port)) {
        *err = "SMTP server \"" + shown(server) + "\" is not a host name, address or host:port";
        return kExitConfig;
    }
    plan->loopback = is_loopback_host(plan->host);
    if (!parse_tls(settings.tls, plan->loopback, &plan->tls)) {
        *err = "TLS \"" + shown(settings.tls) + "\" is not starttls, smtps or none";
        return kExitConfig;
    }
    // A port of 0 still means that the server text named none, as parse_port starts at 1. With
    // "mail.example.org:587" the "SMTP port" setting is not even parsed.
    if (plan->port == 0 && !settings.smtp_port.empty() && !parse_port(settings.smtp_port, &plan->port)) {
        *err = "SMTP port \"" + shown(settings.smtp_port) + "\" is not a number from 1 to 65535";
        return kExitConfig;
    }
    if (plan->port == 0)
        plan->port = plan->tls == TlsMode::Smtps ? kDefaultSmtpsPort : kDefaultPort;

    if (!settings.local_domain.empty() && !is_domain(settings.local_domain)) {
        *err = "Local domain \"" + shown(settings.local_domain) + "\" is not a domain name";
        return kExitConfig;
    }

    plan->charset = settings.charset.empty() ? "utf-8" : settings.charset;
    if (plan->charset.size() > kMaxCharsetLength || !all_of(plan->charset, is_charset_char)) {
        *err = "Charset \"" + shown(plan->charset) + "\" is not a character set name";
        return kExitConfig;
    }

    plan->timeout_seconds = kDefaultTimeout;
    if (!settings.timeout.empty() && !parse_bounded(settings.timeout, 1, kMaxTimeout, &plan->timeout_seconds)) {
        *err = "Timeout \"" + shown(settings.timeout) + "\" is not a number of seconds from 1 to 3600";
        return kExitConfig;
    }
    // Waiting for one reply must not outlast the whole mail: a Timeout of 10 gives 10 here, the
    // default of 60 gives 30.
    plan->response_timeout_seconds =
        plan->timeout_seconds < kDefaultResponseTimeout ? plan->timeout_seconds : kDefaultResponseTimeout;

    plan->login = settings.login;
    plan->password_file = settings.password_file;
    plan->ca_file = settings.ca_file;
    // Without a login the password file is neither required nor checked.
    if (!plan->login.empty()) {
        if (plan->password_file.empty()) {
            *err = "Login is set but Password file is not";
            return kExitConfig;
        }
        // Loopback is exempt, since there the password does not leave the machine.
        if (plan->tls == TlsMode::None && !plan->loopback) {
            *err = "Login is set but TLS is none: a password is never sent in the clear over a network";
            return kExitConfig;
        }
        if (plan->login.find_first_of("\r\n") != std::string::npos) {
            *err = "Login holds a line break";
            return kExitConfig;
        }
    }

    const std::string& sender = options.sender.empty() ? settings.sender : options.sender;
    if (sender.empty()) {
        *err = "no sender: give -f or set \"Sender\"";
        return kExitConfig;
    }
    if (!complete_address(sender, settings.local_domain, "sender", &plan->sender, err))
        return kExitBadAddress;
    // Empty means that no Reply-To was asked for; address_problem would refuse it, so it is tested
    // first.
    if (!options.reply_to.empty() &&
        !complete_address(options.reply_to, settings.local_domain, "Reply-To address", &plan->reply_to, err))
        return kExitBadAddress;

    // One bad entry refuses the whole mail instead of leaving that recipient out.
    for (const std::string& entry : split_recipients(options.recipients)) {
        std::string address;
        if (!complete_address(entry, settings.local_domain, "recipient", &address, err))
            return kExitBadAddress;
        plan->recipients.push_back(address);
    }
    return 0;
}
