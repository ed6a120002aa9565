/*
 * Removes submissions that are older than a number of days, along with upload folders left without
 * a record and an old tovanel.output. run_purge settles the age, reads the spool's entries and
 * states, and refuses to start if either is unreadable. It then makes one pass over the entries,
 * and drops the state lines of what went in a single rewrite. Submissions not mailed or held stay
 * twice as long unless --include-pending is given. A dry run takes the same path but skips the
 * removals and the rewrite.
 */
#include <cstdio>
#include <ctime>
#include <map>
#include <set>

#include "admin/admin.h"
#include "admin/records.h"
#include "admin/spool.h"
#include "request/gateway_settings.h"

namespace {

// Files the gateway keeps across submissions: the rate counts and their
// salt, the state of every record, the bot shield's key and the answers it
// has seen. Removing one would reset a guard or forget what was mailed.
const char* const kNeverRemoved[] = {"tovanel.rate", "tovanel.state", "tovanel.key", "tovanel.used"};
const long kSecondsPerDay = 86400;

bool never_removed(const std::string& name) {
    for (const char* kept : kNeverRemoved)
        if (name == kept)
            return true;
    return false;
}

// Submissions that still wait for someone: mailed again, or let through.
bool is_pending(const std::string& state) {
    return state == "not mailed" || state == "held";
}

// Ties a folder to its record: `x.txt` and `x.files` both give `x`. A name without a full stop
// comes back whole.
std::string stem(const std::string& name) {
    return name.substr(0, name.rfind('.'));
}

// The days to keep: --older-than, else "Keep days"; 0 when nothing is to go.
bool keep_days(const AdminOptions& options, unsigned long* days, int* status) {
    if (options.older_than > 0) {
        *days = static_cast<unsigned long>(options.older_than);
        return true;
    }
    static GatewaySettings settings;
    gateway_settings_load(&settings);
    if (!settings.usable) {
        fprintf(stderr, "tovanel-admin: purge: nothing removed: %s\n", settings.unusable_reason.text);
        *status = kExitConfig;
        return false;
    }
    // Comes before the test for 0, so that a broken setting is reported and not taken for a wish
    // to keep everything.
    if (settings.keep_days_unusable) {
        fprintf(stderr,
                "tovanel-admin: purge: nothing removed: \"Keep days\" cannot be used (tovanel-admin check says "
                "why); fix it, or give --older-than DAYS\n");
        *status = kExitConfig;
        return false;
    }
    if (settings.keep_days == 0) {
        printf("purge: \"Keep days\" is 0: every submission is kept\n");
        *status = kExitOk;
        return false;
    }
    *days = settings.keep_days;
    return true;
}

}  // namespace

int run_purge(const AdminOptions& options) {
    unsigned long days = 0;
    int status = kExitOk;
    if (!keep_days(options, &days, &status))
        return status;
    Spool spool;
    std::string why;
    if (!spool.open(options.spool, &why)) {
        fprintf(stderr, "tovanel-admin: purge: %s\n", why.c_str());
        return kExitNoPerm;
    }
    std::vector<Spool::Entry> entries;
    if (!spool.entries(&entries, &why)) {
        fprintf(stderr, "tovanel-admin: purge: %s\n", why.c_str());
        return kExitNoInput;
    }
    std::string state_problem;
    std::map<std::string, StateRecord> states = read_states(options.spool, &state_problem);
    // Without the states, held or not mailed submissions could not be told from mailed ones and
    // would go at the single age.
    if (!state_problem.empty()) {
        fprintf(stderr, "tovanel-admin: purge: nothing removed: %s\n", state_problem.c_str());
        return kExitNoInput;
    }
    time_t now = time(nullptr);
    // With 30 days the cutoff lies 2,592,000 seconds back and the one for pending submissions
    // 5,184,000, which is 60 days.
    time_t cutoff = now - static_cast<time_t>(days) * kSecondsPerDay;
    time_t pending_cutoff = now - static_cast<time_t>(days) * 2 * kSecondsPerDay;
    // Collected in full before anything is removed. A folder whose record goes during the loop
    // therefore still counts as having one and is not taken for an orphan.
    std::set<std::string> messages;
    for (const Spool::Entry& entry : entries)
        if (entry.regular && spool_name_kind(entry.name) == SpoolName::Message)
            messages.insert(stem(entry.name));
    const char* verb = options.dry_run ? "would remove" : "removed";
    std::set<std::string> removed;
    unsigned long kept_pending = 0, folders = 0;
    for (const Spool::Entry& entry : entries) {
        // An entry changed exactly at the cutoff is kept. The gateway's own files are passed over
        // whatever their age.
        if (never_removed(entry.name) || entry.changed >= cutoff)
            continue;
        SpoolName kind = spool_name_kind(entry.name);
        bool output = entry.name == "tovanel.output" && entry.regular;
        // A folder goes with its message file; one without it goes by its own age.
        bool orphan = kind == SpoolName::Folder && !messages.count(stem(entry.name));
        if (output || orphan) {
            // In a dry run the first operand settles it, and neither removal is called.
            bool done = options.dry_run ||
                        (orphan ? spool.remove_folder(entry.name, &why) : spool.remove_name(entry.name, &why));
            if (!done) {
                fprintf(stderr, "tovanel-admin: purge: %s\n", why.c_str());
                status = kExitCantCreate;
                continue;
            }
            folders += orphan ? 1 : 0;
            printf("%s %s\n", verb, entry.name.c_str());
            continue;
        }
        // Leaves alone what is not a submission: unknown names, folders that still have their
        // record, and a message name that is no regular file.
        if (kind != SpoolName::Message || !entry.regular)
            continue;
        auto state = states.find(entry.name);
        std::string word = state == states.end() ? kUnknownState : state->second.state;
        // With 30 days, a held submission of 45 days is kept and counted here, and one of 61 days
        // goes.
        if (is_pending(word) && !options.include_pending && entry.changed >= pending_cutoff) {
            ++kept_pending;
            continue;
        }
        std::string folder = stem(entry.name) + ".files";
        // The folder first: a record whose files could not go stays whole.
        if (!options.dry_run && (!spool.remove_folder(folder, &why) || !spool.remove_name(entry.name, &why))) {
            fprintf(stderr, "tovanel-admin: purge: %s\n", why.c_str());
            status = kExitCantCreate;
            continue;
        }
        // Filled in a dry run too, so the summary can say how many would go.
        removed.insert(entry.name);
        printf("%s %s (%s)\n", verb, entry.name.c_str(), word.c_str());
    }
    size_t lines = 0;
    if (!options.dry_run && !spool.rewrite_state(removed, &lines, &why)) {
        fprintf(stderr, "tovanel-admin: purge: state lines kept: %s\n", why.c_str());
        status = kExitCantCreate;
    }
    printf("purge: %s %zu submissions older than %lu days", verb, removed.size(), days);
    if (folders)
        printf(" and %lu folders without their record", folders);
    if (!options.dry_run)
        printf(", %zu state lines", lines);
    // Pending submissions younger than the first cutoff are not in this count; it covers those
    // that their state alone has saved.
    printf("; kept %lu not mailed or held until %lu days (--include-pending removes them)\n", kept_pending, days * 2);
    return status;
}
