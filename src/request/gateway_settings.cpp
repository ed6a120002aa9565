#include "request/gateway_settings.h"

#include <cstdio>
#include <cstring>

#include "common/form_fields.h"
#include "common/log.h"
#include "common/settings.h"
#include "common/strings.h"
#include "request/client_address.h"

namespace {

const char kGatewayKey[] = "SOFTWARE\\Tovanel";

// Each value says, in the log, what it was taken as instead.
void log_unusable(const char* reason, const char* taken_as) {
    char text[1024];
    snprintf(text, sizeof text, "%s; taken as %s", reason, taken_as);
    log_line("settings", text);
}

// Reads a string value; `*out` is null when it is missing, and
// `unusable_text` when it is present but cannot be used.
void load_string(const char* name, char* buffer, size_t capacity, const char** out, const char* unusable_text,
                 const char* taken_as) {
    char reason[512];
    switch (settings_get_string(kGatewayKey, name, buffer, capacity, reason, sizeof reason)) {
    case SettingStatus::Found:
        *out = buffer;
        break;
    case SettingStatus::Missing:
        *out = nullptr;
        break;
    case SettingStatus::Unusable:
        log_unusable(reason, taken_as);
        *out = unusable_text;
        break;
    }
}

// Returns whether the number is set; an unusable one is logged and taken as
// `strict`.
bool load_number(const char* name, unsigned long min, unsigned long max, unsigned long strict, unsigned long* out,
                 const char* taken_as) {
    char reason[512];
    switch (settings_get_number(kGatewayKey, name, min, max, out, reason, sizeof reason)) {
    case SettingStatus::Found:
        return true;
    case SettingStatus::Missing:
        return false;
    case SettingStatus::Unusable:
        log_unusable(reason, taken_as);
        *out = strict;
        return true;
    }
    return false;
}

bool is_charset_name(const char* name) {
    static const size_t kMostCharsetName = 40;
    size_t length = std::strlen(name);
    if (length == 0 || length > kMostCharsetName)
        return false;
    for (const char* p = name; *p; ++p) {
        if (!is_ascii_alnum(*p) && !std::strchr("-_.:", *p))
            return false;
    }
    return true;
}

// What load_string gives for a value present but unusable, where the caller
// must tell it from a value that reads but does not parse.
const char kUnusable[] = "";

// Values that guard nothing: one that cannot be used is logged and left at
// the program's default.
void load_conveniences(GatewaySettings* s) {
    unsigned long form_bytes = 0;
    if (load_number("Max form bytes", 1, kMostFormBytes, kDefaultFormBytes, &form_bytes, "4095"))
        s->max_form_bytes = form_bytes;

    static char charset[64];
    const char* value;
    load_string("Page charset", charset, sizeof charset, &value, kUnusable, "none");
    if (value && value != kUnusable) {
        if (is_charset_name(value))
            s->page_charset = value;
        else
            log_unusable("\"Page charset\" is not a charset name", "none");
    }

    char visitor[64];
    load_string("Visitor address", visitor, sizeof visitor, &value, kUnusable, "From");
    if (value && value != kUnusable) {
        s->visitor_as_reply_to = equals_ascii_nocase(value, "Reply-To");
        if (!s->visitor_as_reply_to && !equals_ascii_nocase(value, "From"))
            log_unusable("\"Visitor address\" is neither \"From\" nor \"Reply-To\"", "From");
    }
}

}  // namespace

void gateway_settings_load(GatewaySettings* s) {
    static char allowed_recipients[kListSettingCapacity];
    static char allowed_origins[kListSettingCapacity];
    static char trusted_proxies[kListSettingCapacity];
    static char honeypot[256];
    static char methods[256];

    std::memset(s, 0, sizeof *s);
    s->methods = MethodRule::GetAndPost;
    s->max_recipients = 10;
    s->max_form_bytes = kDefaultFormBytes;
    s->usable = settings_usable(s->unusable_reason, sizeof s->unusable_reason);
    // Every value would read as unusable; the driver records the submission
    // and mails nothing, with one line for the whole file.
    if (!s->usable)
        return;

    const char* value;
    load_string("Allowed methods", methods, sizeof methods, &value, kUnusable, "POST");
    if (value == kUnusable) {
        s->methods = MethodRule::PostOnly;
    } else if (value && !parse_allowed_methods(value, &s->methods)) {
        log_unusable("\"Allowed methods\" is neither \"GET, POST\" nor \"POST\"", "POST");
        s->methods = MethodRule::PostOnly;
    }

    s->rate_limited = load_number("Submissions per minute", 1, 100000, 1, &s->submissions_per_minute, "1");
    load_string("Trusted proxies", trusted_proxies, sizeof trusted_proxies, &s->trusted_proxies, nullptr,
                "no proxy trusted");
    char proxy_reason[256];
    if (s->trusted_proxies && !trusted_proxies_valid(s->trusted_proxies, proxy_reason, sizeof proxy_reason)) {
        log_unusable(proxy_reason, "no proxy trusted");
        s->trusted_proxies = nullptr;
    }

    // A value that cannot be read leaves no way to know what must stay free.
    static const unsigned long kMostFreeMib = 16UL * 1024 * 1024;
    unsigned long free_mib = 0;
    char reason[512];
    switch (settings_get_number(kGatewayKey, "Minimum free space", 0, kMostFreeMib, &free_mib, reason, sizeof reason)) {
    case SettingStatus::Found:
        s->space_guarded = true;
        s->minimum_free_bytes = static_cast<unsigned long long>(free_mib) * 1024 * 1024;
        break;
    case SettingStatus::Missing:
        break;
    case SettingStatus::Unusable:
        log_unusable(reason, "refusing every submission");
        s->space_guarded = true;
        s->space_refuse_all = true;
        break;
    }

    load_number("Max recipients", 1, 1000, 1, &s->max_recipients, "1");
    // A value that cannot be read keeps no file: files are the larger risk.
    load_number("Max upload bytes", 0, 33554432, 0, &s->max_upload_bytes, "0");

    load_string("Honeypot field", honeypot, sizeof honeypot, &s->honeypot_field, nullptr, "no honeypot");
    if (s->honeypot_field && *s->honeypot_field == '\0')
        s->honeypot_field = nullptr;
    load_string("Allowed origins", allowed_origins, sizeof allowed_origins, &s->allowed_origins, "",
                "no origin listed");
    char origins_reason[512];
    if (s->allowed_origins && *s->allowed_origins &&
        !allowed_origins_valid(s->allowed_origins, origins_reason, sizeof origins_reason)) {
        log_unusable(origins_reason, "no origin listed");
        s->allowed_origins = "";
    }
    load_string("Allowed recipients", allowed_recipients, sizeof allowed_recipients, &s->allowed_recipients, "",
                "no recipient allowed");
    static char default_recipient[kListSettingCapacity];
    load_string("Default recipient", default_recipient, sizeof default_recipient, &s->default_recipient, "",
                "none, refusing forms without a recipient");

    load_conveniences(s);
}
