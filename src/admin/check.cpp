#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "admin/admin.h"
#include "blat/plan.h"
#include "common/build_config.h"
#include "common/files.h"
#include "common/reg_file.h"
#include "common/settings.h"
#include "common/strings.h"
#include "request/gateway_settings.h"
#include "request/setting_names.h"

namespace {

const char kSenderPlaceholder[] = "forms@example.org";

struct Report {
    int errors = 0;
    int warnings = 0;

    void error(const std::string& where, const std::string& text) {
        ++errors;
        printf("%s: error: %s\n", where.c_str(), text.c_str());
    }
    void warning(const std::string& where, const std::string& text) {
        ++warnings;
        printf("%s: warning: %s\n", where.c_str(), text.c_str());
    }
    void note(const std::string& where, const std::string& text) {
        printf("%s: note: %s\n", where.c_str(), text.c_str());
    }
};

// The settings file's text, to name the line of each finding.
struct SettingsText {
    std::string path;
    std::string text;
};

SettingsText settings_text() {
    SettingsText out;
    const char* named = getenv("TOVANEL_SETTINGS");
    out.path = named ? named : TOVANEL_SETTINGS_PATH;
    FileHandle file = file_open_regular(out.path.c_str());
    if (file == kNoFile)
        return out;
    char buffer[65536];
    long got;
    while ((got = file_read(file, buffer, sizeof buffer)) > 0)
        out.text.append(buffer, static_cast<size_t>(got));
    file_close(file);
    return out;
}

std::string where_value(const SettingsText& file, const char* key, const char* name) {
    RegValue value = reg_file_value(file.text.data(), file.text.size(), key, name);
    if (value.type == RegValueType::Missing)
        return file.path;
    return file.path + ":" + std::to_string(value.line);
}

std::string where_key(const SettingsText& file, const char* key) {
    std::string section = std::string("[HKEY_LOCAL_MACHINE\\") + key + "]";
    size_t line = 1;
    for (size_t at = 0; at < file.text.size(); ++line) {
        size_t end = file.text.find('\n', at);
        std::string text = file.text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
        if (text.size() == section.size() && strncasecmp(text.c_str(), section.c_str(), text.size()) == 0)
            return file.path + ":" + std::to_string(line);
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return file.path;
}

struct NameFindings {
    Report* report;
    const SettingsText* file;
};

void report_name(void* context, NameProblem problem, const char* key, const char* name, const char* suggestion) {
    const NameFindings* findings = static_cast<const NameFindings*>(context);
    std::string hint = suggestion ? std::string(" (did you mean \"") + suggestion + "\"?)" : "";
    if (problem == NameProblem::UnknownValue)
        findings->report->error(where_value(*findings->file, key, name),
                                "unknown value " + quoted(name) + " under " + key + ", read by no program" + hint);
    else
        findings->report->error(where_key(*findings->file, key),
                                std::string("key \"") + key + "\" is read by no program" + hint);
}

void load(void* context) {
    gateway_settings_load(static_cast<GatewaySettings*>(context));
}

// A setting's value as it is shown: the administrator's text, with only
// its control bytes masked.
std::string shown_value(const char* text) {
    if (!text)
        return "(unset)";
    std::string value(text);
    std::string shown(value.size() + 1, '\0');
    shown.resize(copy_shown(&shown[0], shown.size(), value.data(), value.size()));
    return "\"" + shown + "\"";
}

std::string mode_text(unsigned mode) {
    char text[8];
    snprintf(text, sizeof text, "%04o", mode);
    return text;
}

void check_spool(const AdminOptions& options, const GatewaySettings& settings, Report* report) {
    const std::string& spool = options.spool;
    SpoolFacts facts = spool_facts(spool);
    std::string where = "spool " + spool;
    if (!facts.exists) {
        report->error(where, "cannot be examined: " + facts.error);
        return;
    }
    if (!facts.is_directory) {
        report->error(where, "is not a directory");
        return;
    }
    report->note(where, "owner " + facts.owner_name + ", mode " + mode_text(facts.mode));
    if (facts.owner == 0)
        report->error(where, "belongs to root; it must belong to the web server's user");
    if (facts.mode & 022)
        report->error(where, "is writable by group or others: no rate limit and no state is kept there (chmod 0700)");
    else if (facts.owner != geteuid() && geteuid() != 0)
        report->error(where, "belongs to " + facts.owner_name + ", not to the user running this check");
    // The files the gateway keeps across requests, which it refuses when
    // something else stands under their names.
    for (const char* name : {"tovanel.state", "tovanel.rate", "tovanel.duplicates", "tovanel.output"}) {
        std::string path = spool + "/" + name;
        if (file_exists(path.c_str()) && !is_regular_file(path))
            report->error(where, std::string(name) + " is not a regular file: the gateway refuses it (remove it)");
    }
    FreeSpace room;
    if (settings.space.minimum_mib > 0 && file_free_space(spool.c_str(), &room) &&
        room.bytes / (1024 * 1024) < settings.space.minimum_mib)
        report->warning(where, std::to_string(room.bytes / (1024 * 1024)) + " MiB free, below Minimum free space (" +
                                   std::to_string(settings.space.minimum_mib) + "): every submission is refused");
    if (settings.space.minimum_inodes > 0 && file_free_space(spool.c_str(), &room) && room.inodes_known &&
        room.inodes < settings.space.minimum_inodes)
        report->warning(where, std::to_string(room.inodes) + " inodes free, below Minimum free inodes (" +
                                   std::to_string(settings.space.minimum_inodes) + "): every submission is refused");
}

std::string mailer_setting(const char* name) {
    char value[4096];
    return settings_read(kMailerSettingsKey, name, value, sizeof value) ? value : "";
}

// The mailer's settings as blat judges them before every mail, with the
// arguments the gateway gives it for a form without a sender.
void check_mailer_settings(const SettingsText& file, Report* report) {
    Settings settings = read_settings();
    Options options;
    options.file = "message";
    options.recipients = "postmaster@example.org";
    options.server = settings.smtp_server;
    Plan plan;
    std::string why;
    if (make_plan(options, settings, &plan, &why) != 0)
        report->error(where_key(file, kMailerSettingsKey), "blat would refuse every mail: " + why);
    for (const char* name : {"SMTP server", "SMTP port", "Sender", "Local domain", "TLS", "CA file", "Login",
                             "Password file", "Timeout", "Charset"}) {
        std::string value = mailer_setting(name);
        printf("value: %s = %s\n", name, shown_value(value.empty() ? nullptr : value.c_str()).c_str());
    }
}

void check_mailer(const AdminOptions& options, Report* report) {
    bool in_cgi_dir = false;
    std::string mailer = find_mailer(options.cgi_dir, &in_cgi_dir);
    if (mailer.empty())
        report->error("blat", "not in " + options.cgi_dir + " nor on PATH: the gateway cannot mail");
    else
        report->note("blat", mailer + (in_cgi_dir ? " (in the CGI folder, as the gateway finds it)"
                                                  : " (on PATH, assumed to be the gateway's PATH too)"));
    for (const char* name : {"Password file", "CA file"}) {
        char path[4096];
        if (!settings_read(kMailerSettingsKey, name, path, sizeof path) || !path[0])
            continue;
        std::string why;
        if (!readable(path, &why))
            report->error(name, std::string(path) + " cannot be read by the spool's owner: " + why);
    }
}

void print_values(const GatewaySettings& settings) {
    size_t count = 0;
    const SettingRow* rows = gateway_setting_rows(&count);
    const char* base = reinterpret_cast<const char*>(&settings);
    for (size_t i = 0; i < count; ++i) {
        const SettingRow& row = rows[i];
        std::string value;
        if (row.kind == SettingKind::Number) {
            value = std::to_string(*reinterpret_cast<const unsigned long*>(base + row.member));
        } else if (row.kind == SettingKind::YesNo) {
            value = *reinterpret_cast<const bool*>(base + row.member) ? row.yes_word : row.no_word;
        } else {
            value = shown_value(*reinterpret_cast<const char* const*>(base + row.member));
        }
        printf("value: %s = %s\n", row.name, value.c_str());
    }
}

void note_guards_off(const GatewaySettings& settings, Report* report) {
    if (settings.rate.per_minute == 0)
        report->note("guard", "no rate limit: Submissions per minute is unset");
    if (!settings.honeypot_field)
        report->note("guard", "no honeypot: Honeypot field is unset");
    if (!settings.allowed_origins)
        report->note("guard", "origins are not checked: Allowed origins is unset");
    if (!settings.space.guarded)
        report->note("guard", "free space is not checked: Minimum free space is unset");
}

}  // namespace

int run_check(const AdminOptions& options) {
    Report report;
    static GatewaySettings settings;
    FailReason why;
    std::string source = settings_source();
    if (!settings_usable(&why)) {
        report.error(source, why.text);
    } else {
        std::string lines = capture_standard_error(load, &settings);
        size_t at = 0;
        while (at < lines.size()) {
            size_t end = lines.find('\n', at);
            std::string line = lines.substr(at, end == std::string::npos ? std::string::npos : end - at);
            static const char kPrefix[] = "tovanel: settings: ";
            if (line.compare(0, sizeof kPrefix - 1, kPrefix) == 0)
                line = line.substr(sizeof kPrefix - 1);
            report.error(source, line);
            if (end == std::string::npos)
                break;
            at = end + 1;
        }
        SettingsText file = settings_text();
        NameFindings findings{&report, &file};
        find_unknown_names(report_name, &findings);
        char sender[256];
        if (settings_read(kMailerSettingsKey, "Sender", sender, sizeof sender) &&
            std::strcmp(sender, kSenderPlaceholder) == 0)
            report.warning(where_value(file, kMailerSettingsKey, "Sender"),
                           std::string("Sender is the shipped placeholder ") + kSenderPlaceholder +
                               ": set an address of your own domain that your relay may send for");
        note_guards_off(settings, &report);
        print_values(settings);
        check_mailer_settings(file, &report);
    }
    check_spool(options, settings, &report);
    check_mailer(options, &report);
    if (report.errors > 0 || (options.strict && report.warnings > 0)) {
        printf("settings not OK: %d errors, %d warnings\n", report.errors, report.warnings);
        return kExitConfig;
    }
    printf("settings OK, %d warnings\n", report.warnings);
    return kExitOk;
}
