#pragma once

#include <cstddef>

#include "common/fail_reason.h"
#include "guards/content_rules.h"
#include "guards/duplicates.h"
#include "guards/free_space.h"
#include "guards/rate_limit.h"
#include "mailer/handoff.h"
#include "scan/virus_scan.h"
#include "shield/proof_of_work.h"

/// Room for a list setting: "Allowed recipients", "Allowed origins",
/// "Trusted proxies", "Default recipient" are read whole up to this.
constexpr size_t kListSettingCapacity = 65536;

/// The gateway's own settings under SOFTWARE\Tovanel, read once per request.
/// A guarding value that is present but unusable takes its strict answer,
/// and the load writes one log line saying so.
struct GatewaySettings {
    /// False when the settings as a whole cannot be read: then nothing is
    /// mailed, and `unusable_reason` says why.
    bool usable;
    FailReason unusable_reason;

    /// "Allowed methods" is POST: a GET is refused.
    bool post_only;
    RateRule rate;
    SpaceRule space;
    MailRules mail;

    /// Null when there is no honeypot.
    const char* honeypot_field;

    ContentRules content;
    /// "Duplicate window" in seconds; 0 looks for no duplicate.
    unsigned long duplicate_window;

    /// Null when origins are not checked; "" when the setting is unusable,
    /// so that no origin is listed.
    const char* allowed_origins;

    /// Bytes that the files of one submission may hold together; 0 keeps
    /// no file.
    unsigned long max_upload_bytes;
    /// "Allowed upload types": null keeps every type; "" when unusable, so
    /// that no file is kept.
    const char* allowed_upload_types;
    ScanRule scan;

    /// How much of a form-encoded body or a query string is decoded.
    unsigned long max_form_bytes;
    /// The charset named in every HTML answer's header; null when unset.
    const char* page_charset;
    /// The line ends of a value that steers nothing are kept in the record.
    bool keep_line_breaks;
    /// The HTML answer waits for the mailer and tells how it ended.
    bool answer_after_mailing;
    /// "Bot verdict" is refuse: a failed bot check refuses rather than holds.
    bool bot_refuse;
    ShieldRule shield;
    /// "Held report to": where tovanel-admin mails the daily list of held
    /// submissions; null for none.
    const char* held_report_to;
    /// How many days tovanel-admin purge keeps a submission; 0 keeps every one.
    unsigned long keep_days;
    /// "Keep days" is there but unusable: purge removes nothing by it.
    bool keep_days_unusable;
};

/// Reads the settings into `settings`. The lists point into static storage
/// that lives until the process ends.
void gateway_settings_load(GatewaySettings* settings);

enum class SettingKind {
    Number,  ///< Decimal, within a range.
    YesNo,   ///< One of two words.
    List,    ///< Entries separated by commas or blanks, checked as a whole.
    Text,
};

/// One setting of the gateway: how it is read, what it is when unset and
/// when unusable, and where it goes. gateway_settings_load walks the rows in
/// order, which is the order of their log lines.
struct SettingRow {
    const char* name;
    SettingKind kind;
    /// Where the value goes: an unsigned long (Number), a bool (YesNo), a
    /// const char* (List, Text).
    size_t member;

    /// Number: the range, the program's default, and the strict value taken
    /// when the setting is unusable.
    unsigned long min, max, unset, strict;
    /// Number: offsets of bools set when the value is given, and when it is
    /// unusable; kNoFlag for none.
    size_t given_flag, unusable_flag;

    /// YesNo: the words for false (also the program's default) and true,
    /// and the value taken when unusable. `parse`, when set, reads a value that may be spelt in more
    /// than one way; else the words match ignoring case.
    const char* no_word;
    const char* yes_word;
    bool strict_yes;
    bool (*parse)(const char* value, bool* yes);

    /// YesNo, List, Text: the room for the text, static, and its size.
    char* room;
    size_t capacity;

    /// List, Text: the check a given value must
    /// pass (null: any). An unusable value, or one that fails the check, is
    /// taken as "" with `strict_empty`, else as unset (null). With
    /// `empty_is_unset` an empty value counts as not given.
    bool (*check)(const char* value, FailReason* why);
    bool strict_empty;
    bool empty_is_unset;

    /// What the log line says the unusable value is taken as, and what the
    /// README's settings table says; null for a Number: the strict value,
    /// and for a YesNo: its strict word.
    const char* log_words;
    const char* doc_words;
};

constexpr size_t kNoFlag = static_cast<size_t>(-1);

/// The rows of every setting under SOFTWARE\Tovanel, in load order.
const SettingRow* gateway_setting_rows(size_t* count);
