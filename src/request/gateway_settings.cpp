/*
 * Loads the gateway's settings into one struct, driven by a table with a row for each setting. A
 * row holds the member's offset, its default, the range or check its value must pass and the
 * strict value that replaces an unusable one. gateway_settings_load first puts the defaults in
 * place, then lets the loader for the row's kind overwrite them, so a missing setting needs no
 * work. Text is read into static buffers that the struct points into. Flags beside some numbers
 * tell a given value from a default, or an unusable one from a real one.
 */
#include "request/gateway_settings.h"

#include <cstddef>
#include <cstring>

#include "common/form_fields.h"
#include "common/log.h"
#include "common/settings.h"
#include "common/strings.h"
#include "guards/client_address.h"
#include "guards/method.h"
#include "guards/origin.h"
#include "mailer/addresses.h"
#include "scan/upload_type.h"
#include "scan/virus_scan.h"

namespace {

const char kGatewayKey[] = "SOFTWARE\\Tovanel";

// The result is written only once the value has parsed; on failure the caller puts the strict
// value there.
bool parse_methods(const char* value, bool* post_only) {
    MethodRule rule;
    if (!parse_allowed_methods(value, &rule))
        return false;
    *post_only = rule == MethodRule::PostOnly;
    return true;
}

// An empty list checks nothing here: it lists no origin.
bool check_origins(const char* value, FailReason* why) {
    return *value == '\0' || allowed_origins_valid(value, why);
}

// One address or local name, which the report hands to the mailer as its
// recipient.
bool check_report_address(const char* value, FailReason* why) {
    // A local name starts with a letter or digit, so one that begins with "-" or "." fails this
    // test. A value with "@" fails in the loop below and is then judged as an address.
    bool local =
        (*value >= 'a' && *value <= 'z') || (*value >= 'A' && *value <= 'Z') || (*value >= '0' && *value <= '9');
    for (const char* p = value; local && *p; ++p)
        local = std::strchr("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-+", *p) != nullptr;
    if (local || sender_is_plain_address(value))
        return true;
    fail_reason_format(why, "\"Held report to\" is not one address or local name");
    return false;
}

// Accepts 1 to 40 characters, so an empty value is unusable here rather than a way to say "none".
// A name of 41 characters still fits g_page_charset but is turned down.
bool check_charset(const char* value, FailReason* why) {
    static const size_t kMostCharsetName = 40;
    size_t length = std::strlen(value);
    bool valid = length > 0 && length <= kMostCharsetName;
    // The loop ends at the terminator before strchr sees it; strchr would find a zero byte at the
    // end of its own list and count it as a match.
    for (const char* p = value; valid && *p; ++p)
        valid = is_ascii_alnum(*p) || std::strchr("-_.:", *p);
    if (!valid)
        fail_reason_format(why, "\"Page charset\" is not a charset name");
    return valid;
}

// The flags must be set to kNoFlag by hand: zeroing leaves offset 0, which is a real place in
// GatewaySettings, and set_flag would write there.
constexpr SettingRow base_row(const char* name, SettingKind kind, size_t member) {
    SettingRow row{};
    row.name = name;
    row.kind = kind;
    row.member = member;
    row.given_flag = kNoFlag;
    row.unusable_flag = kNoFlag;
    return row;
}

// `unset` applies when the setting is missing, `strict` when it is there but unusable. "Max
// recipients" takes 1 to 1000, is 10 when missing and 1 when unusable. Neither has to lie in the
// range: "Submissions per minute" starts at 1 but is 0 when missing.
constexpr SettingRow number_row(const char* name, size_t member, unsigned long min, unsigned long max,
                                unsigned long unset, unsigned long strict) {
    SettingRow row = base_row(name, SettingKind::Number, member);
    row.min = min;
    row.max = max;
    row.unset = unset;
    row.strict = strict;
    return row;
}

// Adds flags for numbers whose value alone is ambiguous. "Max links" may be given as 0, which is
// also its default, so links_limited tells "no links allowed" from "no limit set". Null log words
// make load_number log the strict number itself.
constexpr SettingRow flagged(SettingRow row, size_t given_flag, size_t unusable_flag, const char* log_words,
                             const char* doc_words) {
    row.given_flag = given_flag;
    row.unusable_flag = unusable_flag;
    row.log_words = log_words;
    row.doc_words = doc_words;
    return row;
}

// The array reference lets N be taken from the buffer, so the capacity in the row cannot drift
// from its real size. `strict_yes` picks the answer for an unusable value; a missing one is false
// whatever it says. With a null `parse`, the two words are compared instead.
template <size_t N>
constexpr SettingRow yes_no_row(const char* name, size_t member, char (&room)[N], const char* no_word,
                                const char* yes_word, bool strict_yes, bool (*parse)(const char*, bool*)) {
    SettingRow row = base_row(name, SettingKind::YesNo, member);
    row.room = room;
    row.capacity = N;
    row.no_word = no_word;
    row.yes_word = yes_word;
    row.strict_yes = strict_yes;
    row.parse = parse;
    return row;
}

// `strict_empty` decides what an unusable value becomes: "" where the setting must still count as
// given, null where it is to look as if it were missing. "Allowed recipients" becomes "", an empty
// list; "Page charset" becomes null.
template <size_t N>
constexpr SettingRow text_row(const char* name, SettingKind kind, size_t member, char (&room)[N],
                              bool (*check)(const char*, FailReason*), bool strict_empty, const char* log_words,
                              const char* doc_words) {
    SettingRow row = base_row(name, kind, member);
    row.room = room;
    row.capacity = N;
    row.check = check;
    row.strict_empty = strict_empty;
    row.log_words = log_words;
    row.doc_words = doc_words;
    return row;
}

// For rows where "" must not count as given. An unusable "Blocked words" is stored as "" and
// catches every submission, so a list the operator left empty has to stay null or it would do the
// same.
constexpr SettingRow empty_is_unset(SettingRow row) {
    row.empty_is_unset = true;
    return row;
}

// Room for the text of each row but the numbers; static, so that a short
// value touches only the pages it needs.
char g_methods[256];
char g_trusted_proxies[kListSettingCapacity];
char g_honeypot[256];
char g_allowed_origins[kListSettingCapacity];
char g_allowed_recipients[kListSettingCapacity];
char g_default_recipient[kListSettingCapacity];
char g_page_charset[64];
char g_blocked_words[kListSettingCapacity];
char g_blocked_senders[kListSettingCapacity];
char g_allowed_fields[kListSettingCapacity];
char g_visitor_address[64];
char g_keep_line_breaks[64];
char g_answer_after_mailing[64];
char g_upload_types[kListSettingCapacity];
char g_virus_scanner[256];
char g_scan_unavailable[64];
char g_bot_verdict[64];
char g_proof_of_work[64];
char g_proof_field[256];
char g_held_report_to[256];

// The strict values: a guard that cannot read its setting takes the answer
// that lets the least through; a convenience keeps the program's default.
// Files are the larger risk, so an unusable upload limit keeps none.
const SettingRow kRows[] = {
    yes_no_row("Allowed methods", offsetof(GatewaySettings, post_only), g_methods, "GET, POST", "POST", true,
               parse_methods),
    number_row("Submissions per minute", offsetof(GatewaySettings, rate.per_minute), 1, 100000, 0, 1),
    text_row("Trusted proxies", SettingKind::List, offsetof(GatewaySettings, rate.trusted_proxies), g_trusted_proxies,
             trusted_proxies_valid, false, "no proxy trusted", "none trusted"),
    flagged(number_row("Minimum free space", offsetof(GatewaySettings, space.minimum_mib), 0, 16UL * 1024 * 1024, 0, 0),
            offsetof(GatewaySettings, space.guarded), offsetof(GatewaySettings, space.unreadable),
            "refusing every submission", "every submission refused"),
    flagged(number_row("Minimum free inodes", offsetof(GatewaySettings, space.minimum_inodes), 1, 100000000, 0, 0),
            kNoFlag, offsetof(GatewaySettings, space.inodes_unreadable), "refusing every submission",
            "every submission refused"),
    number_row("Max recipients", offsetof(GatewaySettings, mail.max_recipients), 1, 1000, 10, 1),
    flagged(number_row("Keep days", offsetof(GatewaySettings, keep_days), 0, 3650, 30, 0), kNoFlag,
            offsetof(GatewaySettings, keep_days_unusable), "0, purge removing nothing until it is fixed",
            "0: `tovanel-admin purge` without `--older-than` removes nothing and fails"),
    number_row("Max upload bytes", offsetof(GatewaySettings, max_upload_bytes), 0, 33554432, 0, 0),
    empty_is_unset(text_row("Honeypot field", SettingKind::Text, offsetof(GatewaySettings, honeypot_field), g_honeypot,
                            nullptr, false, "no honeypot", "none")),
    text_row("Allowed origins", SettingKind::List, offsetof(GatewaySettings, allowed_origins), g_allowed_origins,
             check_origins, true, "no origin listed", "none listed: every request that names an origin is refused"),
    text_row("Allowed recipients", SettingKind::List, offsetof(GatewaySettings, mail.allowed_recipients),
             g_allowed_recipients, nullptr, true, "no recipient allowed", "no recipient allowed"),
    text_row("Default recipient", SettingKind::List, offsetof(GatewaySettings, mail.default_recipient),
             g_default_recipient, nullptr, true, "none, refusing forms without a recipient",
             "none: such forms are refused"),
    flagged(number_row("Max links", offsetof(GatewaySettings, content.max_links), 0, 100000, 0, 0),
            offsetof(GatewaySettings, content.links_limited), kNoFlag, nullptr, nullptr),
    empty_is_unset(text_row("Blocked words", SettingKind::List, offsetof(GatewaySettings, content.blocked_words),
                            g_blocked_words, nullptr, true, "every submission caught", "every submission caught")),
    empty_is_unset(text_row("Blocked senders", SettingKind::List, offsetof(GatewaySettings, content.blocked_senders),
                            g_blocked_senders, blocked_senders_valid, true, "every submission caught",
                            "every submission caught")),
    text_row("Allowed fields", SettingKind::List, offsetof(GatewaySettings, content.allowed_fields), g_allowed_fields,
             nullptr, true, "only the fields always allowed", "only the fields always allowed"),
    number_row("Duplicate window", offsetof(GatewaySettings, duplicate_window), 1, 86400, 0, 60),
    number_row("Max form bytes", offsetof(GatewaySettings, max_form_bytes), 1, kMostFormBytes, kDefaultFormBytes,
               kDefaultFormBytes),
    text_row("Page charset", SettingKind::Text, offsetof(GatewaySettings, page_charset), g_page_charset, check_charset,
             false, "none", "none"),
    yes_no_row("Visitor address", offsetof(GatewaySettings, mail.visitor_as_reply_to), g_visitor_address, "From",
               "Reply-To", false, nullptr),
    yes_no_row("Keep line breaks", offsetof(GatewaySettings, keep_line_breaks), g_keep_line_breaks, "no", "yes", false,
               nullptr),
    yes_no_row("Answer after mailing", offsetof(GatewaySettings, answer_after_mailing), g_answer_after_mailing, "no",
               "yes", false, nullptr),
    text_row("Allowed upload types", SettingKind::List, offsetof(GatewaySettings, allowed_upload_types), g_upload_types,
             upload_types_valid, true, "no type allowed, keeping no file", "no file kept"),
    text_row("Virus scanner", SettingKind::Text, offsetof(GatewaySettings, scan.scanner), g_virus_scanner,
             scanner_address_valid, true, "a scanner that cannot be reached", "every scan unavailable"),
    number_row("Virus scan seconds", offsetof(GatewaySettings, scan.seconds), 1, 300, 30, 30),
    yes_no_row("Virus scan unavailable", offsetof(GatewaySettings, scan.keep_unscanned), g_scan_unavailable, "refuse",
               "keep", false, nullptr),
    yes_no_row("Bot verdict", offsetof(GatewaySettings, bot_refuse), g_bot_verdict, "hold", "refuse", false, nullptr),
    yes_no_row("Proof of work", offsetof(GatewaySettings, shield.proof_of_work), g_proof_of_work, "off", "on", true,
               nullptr),
    text_row("Proof of work field", SettingKind::Text, offsetof(GatewaySettings, shield.field), g_proof_field, nullptr,
             true, "no field, so that every solution is missing", "none: every solution missing"),
    number_row("Challenge lifetime", offsetof(GatewaySettings, shield.lifetime), 30, 86400, 600, 30),
    number_row("Proof of work cost", offsetof(GatewaySettings, shield.cost), 1, 1000000, 5000, 5000),
    number_row("Minimum fill seconds", offsetof(GatewaySettings, shield.min_fill_seconds), 0, 3600, 0, 3600),
    text_row("Held report to", SettingKind::Text, offsetof(GatewaySettings, held_report_to), g_held_report_to,
             check_report_address, false, "no report", "none"),
};
// Taken from the table, so a row added there needs no count changed.
const size_t kRowCount = sizeof kRows / sizeof kRows[0];

// Nothing checks T against the member, so the row's kind has to match it: unsigned long for
// Number, bool for YesNo, const char* for List and Text. A row of the wrong kind would compile and
// write over the neighbouring bytes or misread the member.
template <typename T>
T* member_of(GatewaySettings* s, size_t offset) {
    return reinterpret_cast<T*>(reinterpret_cast<char*>(s) + offset);
}

// "Minimum free inodes" passes kNoFlag as its given flag: its range starts at 1, so a 0 is either
// the default or an unusable value, and the other flag tells those two apart.
void set_flag(GatewaySettings* s, size_t offset) {
    if (offset != kNoFlag)
        *member_of<bool>(s, offset) = true;
}

void clear_flag(GatewaySettings* s, size_t offset) {
    if (offset != kNoFlag)
        *member_of<bool>(s, offset) = false;
}

// Each value says, in the log, what it was taken as instead.
void log_unusable(const char* reason, const char* taken_as) {
    FailReason text;
    // A bad charset, for example, is logged as: "Page charset" is not a charset name; taken as
    // none.
    fail_reason_format(&text, "%s; taken as %s", reason, taken_as);
    log_line("settings", text.text);
}

// Relies on set_defaults having run: a missing setting leaves the member and both flags as they
// are.
void load_number(const SettingRow& row, GatewaySettings* s) {
    FailReason why;
    unsigned long* value = member_of<unsigned long>(s, row.member);
    switch (settings_get_number(kGatewayKey, row.name, row.min, row.max, value, &why)) {
    case SettingStatus::Found:
        set_flag(s, row.given_flag);
        break;
    case SettingStatus::Missing:
        break;
    case SettingStatus::Unusable: {
        // A 64-bit number in decimal takes at most 19 digits and a sign, so 24 bytes hold it with
        // its terminator.
        char strict[24];
        TextBuilder(strict, sizeof strict).add_number(static_cast<long long>(row.strict));
        log_unusable(why.text, row.log_words ? row.log_words : strict);
        *value = row.strict;
        // An unusable value counts as given too, or its strict value would have no effect. An
        // unreadable "Max links" gives max_links 0 with links_limited true, so no link is allowed;
        // without the flag it would look like a missing setting, which sets no limit.
        set_flag(s, row.given_flag);
        set_flag(s, row.unusable_flag);
        break;
    }
    }
}

// Case does not matter for the two words. When neither matches, `yes` has been set to false and
// the result is false, so the caller must put its own value there. With a parser, the row's words
// serve just the log.
bool read_word(const SettingRow& row, const char* text, bool* yes) {
    if (row.parse)
        return row.parse(text, yes);
    *yes = equals_ascii_nocase(text, row.yes_word);
    return *yes || equals_ascii_nocase(text, row.no_word);
}

// An unusable value falls to the side the row names as strict: "Proof of work" set to "maybe"
// turns it on, while "Keep line breaks" set to "maybe" leaves it off.
void load_yes_no(const SettingRow& row, GatewaySettings* s) {
    FailReason why;
    bool* value = member_of<bool>(s, row.member);
    const char* strict_word = row.strict_yes ? row.yes_word : row.no_word;
    switch (settings_get_string(kGatewayKey, row.name, row.room, row.capacity, &why)) {
    case SettingStatus::Found:
        if (read_word(row, row.room, value))
            break;
        // The value was read without trouble but its word is unknown, so the reason is made here;
        // in the Unusable case below it comes from the lookup.
        fail_reason_format(&why, "\"%s\" is neither \"%s\" nor \"%s\"", row.name, row.no_word, row.yes_word);
        log_unusable(why.text, strict_word);
        *value = row.strict_yes;
        break;
    case SettingStatus::Missing:
        break;
    case SettingStatus::Unusable:
        log_unusable(why.text, strict_word);
        *value = row.strict_yes;
        break;
    }
}

// The member is set to the buffer only after the check has passed, so a refused text stays in the
// buffer but is not reached through the settings.
void load_text(const SettingRow& row, GatewaySettings* s) {
    FailReason why;
    // The settings will point into this static buffer and own nothing. Loading again overwrites
    // the text behind pointers from an earlier load, so two loaded structs cannot hold different
    // texts.
    char* text = row.room;
    const char** value = member_of<const char*>(s, row.member);
    const char* strict = row.strict_empty ? "" : nullptr;
    switch (settings_get_string(kGatewayKey, row.name, text, row.capacity, &why)) {
    case SettingStatus::Found:
        // Leaves the null from set_defaults. A row without this mark keeps "" as a given value: an
        // empty "Allowed origins" is a list that names none, not a missing list.
        if (row.empty_is_unset && text[0] == '\0')
            break;
        // The check fills in `why`, which the log line then uses. A row without a check takes any
        // text that could be read.
        if (row.check && !row.check(text, &why)) {
            log_unusable(why.text, row.log_words);
            *value = strict;
            break;
        }
        *value = text;
        break;
    case SettingStatus::Missing:
        break;
    case SettingStatus::Unusable:
        log_unusable(why.text, row.log_words);
        *value = strict;
        break;
    }
}

// Every member a row fills, at the program's default. Member by member, not
// the whole struct cleared: the unusable reason alone is 4.5 KiB.
void set_defaults(GatewaySettings* s) {
    for (const SettingRow& row : kRows) {
        switch (row.kind) {
        case SettingKind::Number:
            *member_of<unsigned long>(s, row.member) = row.unset;
            // The flags are cleared with the value, so a struct that is loaded a second time does
            // not carry over a "given" or "unusable" from before.
            clear_flag(s, row.given_flag);
            clear_flag(s, row.unusable_flag);
            break;
        // False stands for the row's no word, even where the strict answer is yes: a missing
        // "Allowed methods" leaves post_only off, and an unusable one turns it on.
        case SettingKind::YesNo:
            *member_of<bool>(s, row.member) = false;
            break;
        case SettingKind::List:
        case SettingKind::Text:
            *member_of<const char*>(s, row.member) = nullptr;
            break;
        }
    }
}

}  // namespace

// Hands out the table that the loader itself walks, so ranges, defaults and strict values read
// from it match what loading does. It is static: the caller neither frees nor changes it.
const SettingRow* gateway_setting_rows(size_t* count) {
    *count = kRowCount;
    return kRows;
}

// Defaults come first because of the early return below: whichever way this ends, the members that
// rows fill hold a value. Callers must look at `usable`, since after an unusable file those
// members are plain defaults, not the strict values.
void gateway_settings_load(GatewaySettings* s) {
    set_defaults(s);
    s->usable = settings_usable(&s->unusable_reason);
    // Every value would read as unusable; the driver records the submission
    // and mails nothing, with one line for the whole file. A file without
    // the gateway's key leaves every row at its default, with no lookups.
    if (!s->usable || !settings_key_has_values(kGatewayKey))
        return;
    // The order of the rows has no effect on the result, as each one fills members of its own; it
    // does set the order of the log lines.
    for (const SettingRow& row : kRows) {
        switch (row.kind) {
        case SettingKind::Number:
            load_number(row, s);
            break;
        case SettingKind::YesNo:
            load_yes_no(row, s);
            break;
        case SettingKind::List:
        case SettingKind::Text:
            load_text(row, s);
            break;
        }
    }
}
