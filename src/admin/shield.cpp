/*
 * Runs two commands that each end in an exit code. The report goes from the settings to the held
 * state lines, then to a text that counts the findings and lists the submissions, and last to the
 * mailer. What fails before mailing is told on standard error, a mailing that failed on standard
 * output.
 */
#include <cstdio>
#include <map>
#include <string>

#include "admin/admin.h"
#include "admin/records.h"
#include "common/fail_reason.h"
#include "mailer/mailer_kind.h"
#include "request/gateway_settings.h"
#include "shield/pow_key.h"

// The administrator's side of the bot shield: a new key, and the daily
// report of what it held.

int run_rotate_key(const AdminOptions& options) {
    FailReason why;
    if (!pow_key_rotate(options.spool.c_str(), &why)) {
        fprintf(stderr, "tovanel-admin: %s\n", why.text);
        return kExitCantCreate;
    }
    printf("a new key in %s/%s: every challenge issued before now fails its check\n", options.spool.c_str(),
           kPowKeyFileName);
    return kExitOk;
}

// The summary holds the gateway's own words only: file names, times and
// the findings' codes, never what a visitor wrote.
int run_held_report(const AdminOptions& options) {
    static GatewaySettings settings;
    gateway_settings_load(&settings);
    if (!settings.usable) {
        fprintf(stderr, "tovanel-admin: %s\n", settings.unusable_reason.text);
        return kExitConfig;
    }
    // Without an address the report is off, which is no failure.
    if (!settings.held_report_to)
        return kExitOk;
    std::string since = local_date(1);
    std::string why;
    std::vector<StateRecord> held = held_since(options.spool, since, &why);
    if (!why.empty()) {
        fprintf(stderr, "tovanel-admin: %s\n", why.c_str());
        return kExitNoInput;
    }
    // Nothing held means no mail and no output.
    if (held.empty())
        return kExitOk;
    // Counts findings, not submissions: one held for two findings adds to both, so the numbers may
    // sum to more than held.size(). The map puts the codes in order.
    std::map<std::string, int> counts;
    std::string lines;
    for (const StateRecord& record : held) {
        lines += record.time + "  " + record.file + "  " + record.reason + "\n";
        size_t at = 0;
        // Splits the reason at its commas: "a,b" counts "a" from 0, then "b" from 2. The `<=` lets
        // an empty reason through once, counted under an empty code.
        while (at <= record.reason.size()) {
            size_t comma = record.reason.find(',', at);
            ++counts[record.reason.substr(at, comma == std::string::npos ? std::string::npos : comma - at)];
            if (comma == std::string::npos)
                break;
            at = comma + 1;
        }
    }
    std::string text = std::to_string(held.size()) + " submissions held by the bot checks since " + since +
                       ", not mailed. Read each in " + options.spool +
                       "; mail those of people with: tovanel-admin release FILE...\n\nFindings:\n";
    for (const auto& count : counts)
        text += "  " + count.first + ": " + std::to_string(count.second) + "\n";
    text += "\nHeld:\n" + lines;
    std::string subject = "Tovanel: " + std::to_string(held.size()) + " submissions held since " + since;
    ProcessEnd end;
    FailReason failure;
    int status = mail_text(options, settings.held_report_to, subject.c_str(), text, standard_output(), &end, &failure);
    if (status == kExitUnavailable)
        printf("tovanel-admin: the held report was not mailed: %s\n", failure.text);
    if (status != kExitOk)
        return status;
    // kExitOk from mail_text is not enough: the mailer's own end decides, and a signal or a
    // nonzero code makes the report unmailed.
    if (!end.exited || end.code != 0) {
        const char* meaning = end.exited ? mailer_status_meaning(end.code) : nullptr;
        printf("tovanel-admin: the held report was not mailed: blat %s %d%s%s%s\n",
               end.exited ? "ended with" : "was ended by signal", end.code, meaning ? " (" : "", meaning ? meaning : "",
               meaning ? ")" : "");
        return kExitUnavailable;
    }
    printf("held report: %zu submissions held since %s, mailed to %s\n", held.size(), since.c_str(),
           settings.held_report_to);
    return kExitOk;
}
