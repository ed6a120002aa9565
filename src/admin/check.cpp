/*
 * Checks the gateway's and the mailer's settings, the spool, the proof-of-work key and the mail
 * program, and prints what it finds as text lines or as one JSON object a line. run_check drives
 * it: it loads the settings with standard error caught, turns each caught line into a finding,
 * then passes the loaded settings and one shared Report to the check functions. The settings
 * file's text is read a second time, so that findings can name a line in it. Errors and, under
 * strict, warnings decide the exit status, while notes and printed values do not. The settings
 * must be loaded before the guards and values are printed, because those functions read the filled
 * structure directly.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include <unistd.h>

#include "admin/admin.h"
#include "admin/records.h"
#include "blat/plan.h"
#include "common/build_config.h"
#include "common/files.h"
#include "common/reg_file.h"
#include "common/settings.h"
#include "common/strings.h"
#include "request/gateway_settings.h"
#include "request/setting_names.h"
#include "shield/pow_key.h"

namespace {

// Compared byte for byte with the configured Sender in run_check, so a change here must follow the
// address in the shipped settings file.
const char kSenderPlaceholder[] = "forms@example.org";

// Where a finding is: a file and its line, or what else it is about.
struct Place {
    // Not explicit, so a bare path converts to a Place by itself: where_value returns {file.path},
    // and check_scanner passes options.clamd_config where a Place is expected.
    Place(std::string file_path, size_t line_number = 0, std::string shown = "")
        : file(std::move(file_path)), line(line_number), label(std::move(shown)) {}
    std::string file;   ///< a path, "" when the finding names none
    size_t line;        ///< 0 when it names no line
    std::string label;  ///< shown for the place instead of FILE:LINE
};

// Collects the counts that run_check turns into its verdict. A finding is printed at once and not
// kept, so the output follows the order of the checks. Use error() and warning() rather than
// add(), which prints without counting.
struct Report {
    bool json = false;
    int errors = 0;
    int warnings = 0;

    void add(const char* severity, const Place& place, const std::string& text) {
        // The label is left out of the JSON form, which carries only file and line; an empty file
        // or a line of 0 becomes null. The severity goes in unescaped, so it must stay one of the
        // fixed words.
        if (json) {
            std::string file = place.file.empty() ? "null" : json_string(place.file);
            std::string line = place.line ? std::to_string(place.line) : "null";
            printf("{\"severity\":\"%s\",\"file\":%s,\"line\":%s,\"message\":%s}\n", severity, file.c_str(),
                   line.c_str(), json_string(text).c_str());
            return;
        }
        std::string where = place.label;
        if (where.empty())
            where = place.file + (place.line ? ":" + std::to_string(place.line) : "");
        printf("%s: %s: %s\n", where.c_str(), severity, text.c_str());
    }
    void error(const Place& place, const std::string& text) {
        ++errors;
        add("error", place, text);
    }
    void warning(const Place& place, const std::string& text) {
        ++warnings;
        add("warning", place, text);
    }
    void note(const Place& place, const std::string& text) {
        add("note", place, text);
    }
};

// The settings file's text, to name the line of each finding.
struct SettingsText {
    std::string path;
    std::string text;
};

// The path comes from TOVANEL_SETTINGS when that is set, otherwise from the path built in. The
// path is filled in even when the file cannot be opened: the text is then empty, the line lookups
// find nothing, and findings still name the file.
SettingsText settings_text() {
    SettingsText out;
    const char* named = getenv("TOVANEL_SETTINGS");
    out.path = named ? named : TOVANEL_SETTINGS_PATH;
    FileHandle file = file_open_regular(out.path.c_str());
    if (file == kNoFile)
        return out;
    char buffer[65536];
    long got;
    // A result of 0 or below ends the loop, so a failed read keeps the text gathered up to then.
    while ((got = file_read(file, buffer, sizeof buffer)) > 0)
        out.text.append(buffer, static_cast<size_t>(got));
    file_close(file);
    return out;
}

Place where_value(const SettingsText& file, const char* key, const char* name) {
    RegValue value = reg_file_value(file.text.data(), file.text.size(), key, name);
    if (value.type == RegValueType::Missing)
        return {file.path};
    return {file.path, value.line};
}

// Finds the line of a key's header by walking the text, since a key has no value to look up. The
// whole line must equal the header, letter case aside; a header with trailing blanks does not
// match, and the finding then names the file without a line.
Place where_key(const SettingsText& file, const char* key) {
    std::string section = std::string("[HKEY_LOCAL_MACHINE\\") + key + "]";
    size_t line = 1;
    for (size_t at = 0; at < file.text.size(); ++line) {
        size_t end = file.text.find('\n', at);
        std::string text = file.text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
        if (text.size() == section.size() && strncasecmp(text.c_str(), section.c_str(), text.size()) == 0)
            return {file.path, line};
        // A last line without a newline has been compared by now; going on would compute the next
        // start from npos.
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return {file.path};
}

// What report_name needs, passed through the untyped context of find_unknown_names. It holds
// pointers only, so the report and the text must outlive that call, as run_check's locals do.
struct NameFindings {
    Report* report;
    const SettingsText* file;
};

// Called by find_unknown_names for each name it objects to. The suggestion may be null, and then
// no hint is added. An unknown value is placed at its own line, any other problem at the header of
// its key.
void report_name(void* context, NameProblem problem, const char* key, const char* name, const char* suggestion) {
    const NameFindings* findings = static_cast<const NameFindings*>(context);
    std::string hint = suggestion ? std::string(" (did you mean \"") + suggestion + "\"?)" : "";
    // JSON escapes the name by its own rules, which keep every byte's trace.
    std::string shown = findings->report->json ? "\"" + std::string(name) + "\"" : quoted(name);
    if (problem == NameProblem::UnknownValue)
        findings->report->error(where_value(*findings->file, key, name),
                                "unknown value " + shown + " under " + key + ", read by no program" + hint);
    else
        findings->report->error(where_key(*findings->file, key),
                                std::string("key \"") + key + "\" is read by no program" + hint);
}

// Gives gateway_settings_load the plain function shape that capture_standard_error takes; the
// context must point to a GatewaySettings.
void load(void* context) {
    gateway_settings_load(static_cast<GatewaySettings*>(context));
}

// A setting's value as it is shown: the administrator's text, with only
// its control bytes masked.
std::string shown_value(const char* text) {
    // A null pointer means unset and is shown without quotes, so it differs from a value whose
    // text is really "(unset)".
    if (!text)
        return "(unset)";
    std::string value(text);
    // The buffer has one byte more than the value, and the length that copy_shown returns then
    // cuts the string to what was written.
    std::string shown(value.size() + 1, '\0');
    shown.resize(copy_shown(&shown[0], shown.size(), value.data(), value.size()));
    return "\"" + shown + "\"";
}

// Four octal digits with leading zeros, as chmod takes them: 0700 prints as "0700" and a sticky
// 01777 as "1777".
std::string mode_text(unsigned mode) {
    char text[8];
    snprintf(text, sizeof text, "%04o", mode);
    return text;
}

// Stops at the first finding that makes the rest pointless: without a folder there is no owner,
// mode, file or free space to judge. The later findings add up, so one run can show several.
void check_spool(const AdminOptions& options, const GatewaySettings& settings, Report* report) {
    const std::string& spool = options.spool;
    SpoolFacts facts = spool_facts(spool);
    Place where{spool, 0, "spool " + spool};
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
    // 022 picks the write bits of group and others: 0770 & 022 is 020 and is an error, while 0755
    // & 022 is 0 and passes. The owner is compared only when the mode passes, and not at all for
    // root, whose user id says nothing about who uses the spool.
    if (facts.mode & 022)
        report->error(where, "is writable by group or others: no rate limit and no state is kept there (chmod 0700)");
    else if (facts.owner != geteuid() && geteuid() != 0)
        report->error(where, "belongs to " + facts.owner_name + ", not to the user running this check");
    // The files the gateway keeps across requests, which it refuses when
    // something else stands under their names.
    for (const char* name : {"tovanel.state", "tovanel.rate", "tovanel.duplicates", "tovanel.output"}) {
        // A missing file is no finding. A symbolic link is one even when it leads to a regular
        // file, because is_regular_file does not follow the last component.
        std::string path = spool + "/" + name;
        if (file_exists(path.c_str()) && !is_regular_file(path))
            report->error(where, std::string(name) + " is not a regular file: the gateway refuses it (remove it)");
    }
    FreeSpace room;
    // A minimum of 0 turns the test off, and space that cannot be measured gives no warning. The
    // division rounds down: with a minimum of 100, 99.9 MiB free counts as 99 and warns.
    if (settings.space.minimum_mib > 0 && file_free_space(spool.c_str(), &room) &&
        room.bytes / (1024 * 1024) < settings.space.minimum_mib)
        report->warning(where, std::to_string(room.bytes / (1024 * 1024)) + " MiB free, below Minimum free space (" +
                                   std::to_string(settings.space.minimum_mib) + "): every submission is refused");
    // Some file systems report no inode count, so the number is compared only when inodes_known
    // says that it means something.
    if (settings.space.minimum_inodes > 0 && file_free_space(spool.c_str(), &room) && room.inodes_known &&
        room.inodes < settings.space.minimum_inodes)
        report->warning(where, std::to_string(room.inodes) + " inodes free, below Minimum free inodes (" +
                                   std::to_string(settings.space.minimum_inodes) + "): every submission is refused");
}

// A failed read and an empty value both come back as "", so callers cannot tell them apart;
// check_mailer_settings shows both as unset.
std::string mailer_setting(const char* name) {
    char value[4096];
    return settings_read(kMailerSettingsKey, name, value, sizeof value) ? value : "";
}

// A setting's value as a JSON value: its text, or null when unset.
std::string json_value(const char* text) {
    return text ? json_string(text) : "null";
}

// Takes the value in both forms because they differ: text is quoted for people, while `json` must
// already be a complete JSON value, since it is printed as it stands. Values are not findings and
// leave the counts alone.
void print_value(const Report& report, const char* name, const std::string& shown, const std::string& json) {
    if (report.json)
        printf("{\"setting\":%s,\"value\":%s}\n", json_string(name).c_str(), json.c_str());
    else
        printf("value: %s = %s\n", name, shown.c_str());
}

// The mailer's settings as blat judges them before every mail, with the
// arguments the gateway gives it for a form without a sender.
void check_mailer_settings(const SettingsText& file, Report* report) {
    // Builds a plan from sample arguments without mailing anything; a result other than 0 means
    // refusal, with the reason in `why`. The sample message and recipient are there so that the
    // outcome turns on the settings.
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
        const char* text = value.empty() ? nullptr : value.c_str();
        print_value(*report, name, shown_value(text), json_value(text));
    }
}

// A missing mail program is an error, and one found on PATH is only a note, since the gateway's
// own PATH may differ from that of this process.
void check_mailer(const AdminOptions& options, Report* report) {
    bool in_cgi_dir = false;
    std::string mailer = find_mailer(options.cgi_dir, &in_cgi_dir);
    if (mailer.empty())
        report->error({"", 0, "blat"}, "not in " + options.cgi_dir + " nor on PATH: the gateway cannot mail");
    else
        report->note({mailer, 0, "blat"}, mailer + (in_cgi_dir ? " (in the CGI folder, as the gateway finds it)"
                                                               : " (on PATH, assumed to be the gateway's PATH too)"));
    // An unset or empty path is skipped, as there is no file to open. The test uses the rights of
    // the running process, so it speaks for the spool's owner only once the process runs as that
    // user.
    for (const char* name : {"Password file", "CA file"}) {
        char path[4096];
        if (!settings_read(kMailerSettingsKey, name, path, sizeof path) || !path[0])
            continue;
        std::string why;
        if (!readable(path, &why))
            report->error({path, 0, name}, std::string(path) + " cannot be read by the spool's owner: " + why);
    }
}

// Walks the table of settings rows instead of naming members. Each row gives a member's byte
// offset in GatewaySettings, and its kind decides the type read there, so kind and member type
// must agree or the wrong bytes are read.
void print_values(const GatewaySettings& settings, const Report& report) {
    size_t count = 0;
    const SettingRow* rows = gateway_setting_rows(&count);
    const char* base = reinterpret_cast<const char*>(&settings);
    for (size_t i = 0; i < count; ++i) {
        const SettingRow& row = rows[i];
        if (row.kind == SettingKind::Number) {
            std::string number = std::to_string(*reinterpret_cast<const unsigned long*>(base + row.member));
            print_value(report, row.name, number, number);
        } else if (row.kind == SettingKind::YesNo) {
            const char* word = *reinterpret_cast<const bool*>(base + row.member) ? row.yes_word : row.no_word;
            print_value(report, row.name, word, json_string(word));
        } else {
            // Every kind other than Number and YesNo is read as a text pointer, null when unset. A
            // new kind with another member type needs its own branch before this one.
            const char* text = *reinterpret_cast<const char* const*>(base + row.member);
            print_value(report, row.name, shown_value(text), json_value(text));
        }
    }
}

// Lists the protections that are switched off, as notes, so leaving one off never fails the check,
// even under strict. Each is judged by its loaded member: a 0, a null pointer or a false flag
// means off.
void note_guards_off(const GatewaySettings& settings, const std::string& path, Report* report) {
    Place guard{path, 0, "guard"};
    if (settings.rate.per_minute == 0)
        report->note(guard, "no rate limit: Submissions per minute is unset");
    if (!settings.honeypot_field)
        report->note(guard, "no honeypot: Honeypot field is unset");
    if (!settings.allowed_origins)
        report->note(guard, "origins are not checked: Allowed origins is unset");
    if (!settings.space.guarded)
        report->note(guard, "free space is not checked: Minimum free space is unset");
    if (!settings.shield.proof_of_work)
        report->note(guard, "no proof of work: Proof of work is off");
    if (!settings.content.links_limited)
        report->note(guard, "links are not counted: Max links is unset");
    if (!settings.content.blocked_words)
        report->note(guard, "no words are blocked: Blocked words is unset");
    if (!settings.content.blocked_senders)
        report->note(guard, "no senders are blocked: Blocked senders is unset");
    if (!settings.content.allowed_fields)
        report->note(guard, "every field name is allowed: Allowed fields is unset");
    if (settings.duplicate_window == 0)
        report->note(guard, "duplicates are mailed: Duplicate window is unset");
    if (!settings.allowed_upload_types)
        report->note(guard, "uploads of every type are kept: Allowed upload types is unset");
    if (!settings.scan.scanner)
        report->note(guard, "uploads are not scanned: Virus scanner is unset");
}

// A line of the settings reader, "settings file FILE: line N: TEXT". The
// text form shows it whole; JSON takes the file and line out of the text.
void report_reader_line(Report* report, const std::string& source, const std::string& line) {
    Place place{source};
    std::string text = line;
    std::string prefix = "settings file " + source + ": ";
    if (report->json && text.compare(0, prefix.size(), prefix) == 0) {
        text = text.substr(prefix.size());
        size_t digits = 5;
        while (text.compare(0, 5, "line ") == 0 && digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
            ++digits;
        if (digits > 5 && text.compare(digits, 2, ": ") == 0) {
            place.line = std::strtoul(text.c_str() + 5, nullptr, 10);
            text = text.substr(digits + 2);
        }
    }
    // Each line from the reader counts as an error, whatever it says, so any complaint during
    // loading makes the verdict not OK.
    report->error(place, text);
}

// A file that clamd will not take whole is never scanned: under "Virus scan
// unavailable" refuse it is never kept either.
void check_scanner(const AdminOptions& options, const GatewaySettings& settings, Report* report) {
    if (!settings.scan.scanner)
        return;
    ClamdStreamLimit limit = clamd_stream_limit(options.clamd_config);
    // A limit that cannot be read gives a note rather than a warning, so a clamd configuration
    // kept elsewhere does not fail a strict check.
    if (!limit.read) {
        report->note(options.clamd_config, limit.problem + ": StreamMaxLength not compared with Max upload bytes");
        return;
    }
    // Equal limits pass, since a file of exactly the largest size still fits the stream.
    if (limit.bytes < settings.max_upload_bytes)
        report->warning(options.clamd_config, "StreamMaxLength (" + std::to_string(limit.bytes) +
                                                  " bytes) is below Max upload bytes (" +
                                                  std::to_string(settings.max_upload_bytes) +
                                                  "): larger files are too large to scan (raise StreamMaxLength)");
}

// The key that every check needs, and what the shield has held of late.
void check_shield(const AdminOptions& options, const GatewaySettings& settings, Report* report) {
    if (settings.shield.proof_of_work) {
        std::string key = options.spool + "/" + kPowKeyFileName;
        FailReason shared, why;
        bool is_shared = dir_access(options.spool.c_str(), &shared) == DirAccess::Shared;
        PowKey found;
        // In a folder that is not shared, a missing key file is normal before the first challenge
        // and gives only a note. A shared folder skips this test, so that pow_key_load is handed
        // the folder's fault and any failure is reported as an error.
        if (!is_shared && !file_exists(key.c_str()))
            report->note({key, 0, "Proof of work"}, "on; no key yet: the first challenge makes " + key);
        else if (!pow_key_load(options.spool.c_str(), is_shared ? &shared : nullptr, false, &found, &why))
            report->error({key, 0, "Proof of work"},
                          std::string("on, but the key cannot be used: ") + why.text +
                              ": every submission fails its check (tovanel-admin rotate-key makes "
                              "a new one)");
    }
    std::string why;
    // Six days back plus today makes seven: on a Sunday the count starts with the Monday before.
    size_t held = held_since(options.spool, local_date(6), &why).size();
    report->note({options.spool, 0, "held"}, std::to_string(held) + " submissions held in the last 7 days" +
                                                 (held ? " (tovanel-admin list --state held)" : ""));
}

}  // namespace

// Runs the checks in order and returns kExitOk or kExitConfig. Unusable settings are one error and
// skip everything that depends on their values; the spool, shield and mailer checks still run, so
// the administrator sees those faults in the same run.
int run_check(const AdminOptions& options) {
    Report report;
    report.json = options.json;
    static GatewaySettings settings;
    FailReason why;
    std::string source = settings_source();
    if (!settings_usable(&why)) {
        report_reader_line(&report, source, why.text);
    } else {
        // Loading fills `settings` and writes its complaints to standard error, one a line; both
        // results are needed below, so this call comes before any use of the members.
        std::string lines = capture_standard_error(load, &settings);
        size_t at = 0;
        while (at < lines.size()) {
            size_t end = lines.find('\n', at);
            std::string line = lines.substr(at, end == std::string::npos ? std::string::npos : end - at);
            // The program's own prefix is removed first, because report_reader_line looks for
            // "settings file " at the very start of the line.
            static const char kPrefix[] = "tovanel: settings: ";
            if (line.compare(0, sizeof kPrefix - 1, kPrefix) == 0)
                line = line.substr(sizeof kPrefix - 1);
            report_reader_line(&report, source, line);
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
        note_guards_off(settings, file.path, &report);
        print_values(settings, report);
        check_mailer_settings(file, &report);
        check_scanner(options, settings, &report);
    }
    check_spool(options, settings, &report);
    check_shield(options, settings, &report);
    check_mailer(options, &report);
    // With no errors and two warnings the result is OK normally and not OK under strict, where the
    // summary reads "settings not OK: 0 errors, 2 warnings".
    bool ok = report.errors == 0 && !(options.strict && report.warnings > 0);
    char summary[96];
    if (ok)
        snprintf(summary, sizeof summary, "settings OK, %d warnings", report.warnings);
    else
        snprintf(summary, sizeof summary, "settings not OK: %d errors, %d warnings", report.errors, report.warnings);
    // The summary goes into the JSON without escaping, which holds as long as it is made of fixed
    // words and numbers. This object comes last, after the findings and values.
    if (options.json)
        printf("{\"ok\":%s,\"errors\":%d,\"warnings\":%d,\"summary\":\"%s\"}\n", ok ? "true" : "false", report.errors,
               report.warnings, summary);
    else
        printf("%s\n", summary);
    return ok ? kExitOk : kExitConfig;
}
