/*
 * Fetches the settings as raw text for make_plan to judge; a failed read gives an empty string,
 * which counts as not given.
 */
#include "blat/plan.h"
#include "common/settings.h"

namespace {

std::string setting(const char* name) {
    // Shared by all calls, so the result is copied out before the next one.
    static char value[4096];
    if (!settings_read(kBlatSettingsKey, name, value, sizeof value))
        return std::string();
    return value;
}

}  // namespace

Settings read_settings() {
    Settings s;
    s.smtp_server = setting("SMTP server");
    s.smtp_port = setting("SMTP port");
    s.sender = setting("Sender");
    s.local_domain = setting("Local domain");
    s.tls = setting("TLS");
    s.ca_file = setting("CA file");
    s.login = setting("Login");
    s.password_file = setting("Password file");
    s.timeout = setting("Timeout");
    s.charset = setting("Charset");
    return s;
}
