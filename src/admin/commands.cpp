/*
 * Lists the submissions recorded in a spool folder, mails them again, releases held ones and sends
 * a test mail through blat. The list and both sending commands join the spool's message files with
 * the states from read_states by file name, and a file with no state counts as kUnknownState.
 * Resend and release share send_again, which picks the targets, and resend_one, which rebuilds the
 * form fields from the record, resolves recipients, gathers uploads, hands the mail off and
 * appends the resulting state. With options.json, results are printed as one JSON object per line,
 * while errors such as an unreadable record go to standard error.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "admin/admin.h"
#include "admin/records.h"
#include "common/clock.h"
#include "common/files.h"
#include "common/form_fields.h"
#include "common/log.h"
#include "common/process.h"
#include "common/settings.h"
#include "common/utf8.h"
#include "mailer/handoff.h"
#include "mailer/mailer_kind.h"
#include "mailer/recipients.h"
#include "record/state_file.h"
#include "record/upload_name.h"
#include "record/uploads.h"
#include "request/gateway_settings.h"
#include "request/setting_names.h"

namespace {

// Returns the whole path when it holds no slash: "a/b.txt" gives "b.txt", "b.txt" stays as it is,
// and "a/" gives an empty string.
std::string base_name(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Cuts the value to capacity - 1 bytes and always terminates it, so "hello" with capacity 4
// becomes "hel". The capacity must be at least 1, since 0 would wrap around in the subtraction.
void copy_field(char* out, size_t capacity, const std::string& value) {
    size_t length = std::min(value.size(), capacity - 1);
    std::memcpy(out, value.data(), length);
    out[length] = '\0';
}

struct Listed {
    // Taken from the state, or from the file itself when there is none. It is compared as text for
    // sorting and for the since filter.
    std::string time;
    std::string file;
    std::string state;
    unsigned long files;
    // Breaks ties between rows of equal time; 0 for a file without a state.
    size_t order;
};

// How one resend ended: printed for people as it happens, or as one JSON
// object once it is over.
struct Resent {
    std::string file;
    const char* outcome = "";
    // The state before this run. It is not updated after the mail goes out.
    std::string state;
    std::string reason;
    // Stays empty, and is printed as null, when the submission ends before its recipients are
    // resolved.
    std::string to;
    int files = 0;
    std::vector<std::string> notes;         ///< about the .files folder
    std::vector<std::string> not_attached;  ///< the record's names missing from the folder
};

// The comma goes in front of each item but the first, so an empty list gives [] and two items give
// one comma.
std::string json_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i)
        out += (i ? "," : "") + json_string(items[i]);
    return out + "]";
}

void print_resent(const Resent& resent) {
    // The temporary strings from json_string live until the whole printf call is over, which keeps
    // their c_str pointers valid, also inside the conditionals.
    printf(
        "{\"file\":%s,\"outcome\":%s,\"state\":%s,\"reason\":%s,\"to\":%s,\"files\":%d,\"not_attached\":%s,"
        "\"notes\":%s}\n",
        json_string(resent.file).c_str(), json_string(resent.outcome).c_str(), json_string(resent.state).c_str(),
        resent.reason.empty() ? "null" : json_string(resent.reason).c_str(),
        resent.to.empty() ? "null" : json_string(resent.to).c_str(), resent.files,
        json_list(resent.not_attached).c_str(), json_list(resent.notes).c_str());
}

// The files that a resend attaches: every regular file in the folder, and
// for each that a line of the record names, the visitor's name for it.
// A name in the record is only ever matched against the folder's own
// names, never opened as a path.
void collect_uploads(const std::string& message_path, const MessageRecord& record, bool json, UploadSet* set,
                     Resent* resent) {
    // Must come first: the code below reads set->dir and counts on from set->kept as this call
    // leaves them, and the caller passes the same static set for each submission.
    uploads_open(set, message_path.c_str(), 0);
    std::vector<std::string> names;
    std::string why;
    std::string file = base_name(message_path);
    // A link in the folder's place would lead the files' paths elsewhere,
    // where the mailer's refusal of links in the last component cannot see.
    if (file_exists(set->dir) && !is_directory(set->dir))
        resent->notes.push_back(base_name(set->dir) + " is not a folder of its own: nothing attached");
    else if (file_exists(set->dir) && !folder_names(set->dir, &names, &why))
        resent->notes.push_back(why);
    // In JSON mode the notes wait for print_resent instead, so that standard output holds nothing
    // but objects.
    if (!json)
        for (const std::string& note : resent->notes)
            printf("%s: %s\n", file.c_str(), note.c_str());
    std::vector<std::string> regular;
    for (const std::string& name : names)
        if (is_regular_file(std::string(set->dir) + "/" + name))
            regular.push_back(name);
    // Stored names already attached through the record, so that the last loop does not attach them
    // a second time.
    std::set<std::string> taken;
    auto attach = [&](const std::string& stored, const char* mail_name) {
        // Once the limit is reached no further slot is written, and the file is not marked as
        // taken.
        if (set->kept >= kMostUploadFiles)
            return;
        std::string path = std::string(set->dir) + "/" + stored;
        copy_field(set->paths[set->kept], sizeof set->paths[set->kept], path);
        copy_field(set->mail_names[set->kept], sizeof set->mail_names[set->kept], mail_name);
        ++set->kept;
        taken.insert(stored);
    };
    // Runs parallel to record.file_names: entry i is the stored name for the visitor's name i, or
    // empty when the folder has none.
    std::vector<std::string> matched = match_kept_files(record.file_names, regular);
    for (size_t i = 0; i < matched.size(); ++i) {
        const std::string& visitor = record.file_names[i];
        if (!matched[i].empty()) {
            char mail_name[kAttachmentNameCapacity];
            upload_attachment_name(visitor.c_str(), matched[i].c_str(), mail_name, sizeof mail_name);
            attach(matched[i], mail_name);
            continue;
        }
        resent->not_attached.push_back(visitor);
        if (!json)
            printf("%s: the record names %s, which is not in %s: not attached\n", file.c_str(), quoted(visitor).c_str(),
                   base_name(set->dir).c_str());
    }
    // Files that the record does not name come last and with an empty mail name. Named files
    // therefore get the slots first when the folder holds more than kMostUploadFiles.
    for (const std::string& name : regular)
        if (!taken.count(name))
            attach(name, "");
}

void record_state(const std::string& spool, const std::string& path, SubmissionState state, StateReason reason,
                  unsigned long recipients, unsigned long files) {
    // The entry keeps a pointer into path, which outlives the append because the caller owns the
    // string.
    StateEntry entry{clock_local_now(), path.c_str(), state, reason, recipients, files};
    FailReason why;
    // A failed append is reported but does not change the command's status, which tells how the
    // mailing itself went.
    if (!state_append(spool.c_str(), nullptr, entry, &why))
        fprintf(stderr, "tovanel-admin: %s: %s\n", base_name(path).c_str(), why.text);
}

// The settings as the gateway reads them; false, with a line, when they
// cannot be used.
bool load_settings(GatewaySettings* settings) {
    gateway_settings_load(settings);
    if (settings->usable)
        return true;
    fprintf(stderr, "tovanel-admin: %s\n", settings->unusable_reason.text);
    return false;
}

// Which submissions a run mails again, and what it writes of them.
struct SendKind {
    const char* not_sent;   ///< "not resent", in "not resent: its state is"
    const char* state;      ///< the state that needs no --force
    StateReason mailed_as;  ///< the reason of the line that a mail adds
    bool forced;            ///< any state may be sent
};

// Sends one recorded submission again; the status it adds to the command's.
int resend_one(const AdminOptions& options, const GatewaySettings& settings, const SendKind& kind,
               const std::string& state, Resent* resent) {
    // This refers into *resent, and so does state as send_again passes it; changing either field
    // in this function would change what the checks and messages below see.
    const std::string& file = resent->file;
    // Decided before the record is read, so a submission in the wrong state costs no file access
    // and gets no new state line.
    if (!kind.forced && state != kind.state) {
        resent->outcome = kind.not_sent;
        resent->reason = "its state is " + state;
        if (!options.json)
            printf("%s: %s: its state is %s%s\n", file.c_str(), kind.not_sent, state.c_str(),
                   kind.mailed_as == StateReason::Resent ? " (--force sends it again)" : "");
        return kExitDataErr;
    }
    std::string path = options.spool + "/" + file;
    MessageRecord record;
    std::string why;
    // Nothing is appended here, so an unreadable submission keeps the state it had.
    if (!read_message(path, &record, &why)) {
        resent->outcome = "unreadable";
        resent->reason = why;
        fprintf(stderr, "tovanel-admin: %s\n", why.c_str());
        return kExitNoInput;
    }
    static FormFields fields;
    // The object is shared by all calls, so it is cleared of the former submission. Four fields
    // are filled below and the rest keep their defaults.
    fields = FormFields{};
    copy_field(fields.mailto, sizeof fields.mailto, record.mailto);
    copy_field(fields.subject, sizeof fields.subject, record.subject);
    copy_field(fields.sender, sizeof fields.sender, record.sender);
    copy_field(fields.temp_dir, sizeof fields.temp_dir, options.spool);
    static Recipients recipients;
    FailReason failure;
    // The recorded mailto is resolved against the settings of this run, not those in force when it
    // was submitted. A refusal is recorded with 0 recipients and 0 files because the uploads have
    // not been gathered yet.
    if (!recipients_resolve(fields.mailto, settings.mail, &recipients, &failure)) {
        resent->outcome = "refused";
        resent->reason = failure.text;
        if (!options.json)
            printf("%s: %s: %s\n", file.c_str(), kind.not_sent, failure.text);
        record_state(options.spool, path, SubmissionState::Refused, StateReason::Recipients, 0, 0);
        return kExitDataErr;
    }
    static UploadSet uploads;
    collect_uploads(path, record, options.json, &uploads, resent);
    unsigned long count = recipient_count(recipients.all);
    unsigned long kept = static_cast<unsigned long>(uploads.kept);
    // Set before the handoff, so that the JSON of a failed mailing also shows whom it was meant
    // for and how many files it had.
    resent->to = recipients.all;
    resent->files = uploads.kept;
    if (mail_handoff(path.c_str(), fields, recipients.all, uploads, settings.mail, &failure)) {
        resent->outcome = "mailed";
        if (!options.json)
            printf("%s: mailed to %s with %d files\n", file.c_str(), quoted(recipients.all).c_str(), uploads.kept);
        record_state(options.spool, path, SubmissionState::Mailed, kind.mailed_as, count, kept);
        return kExitOk;
    }
    resent->outcome = "not mailed";
    resent->reason = failure.text;
    if (!options.json)
        printf("%s: not mailed: %s\n", file.c_str(), failure.text);
    record_state(options.spool, path, SubmissionState::NotMailed, StateReason::Mailer, count, kept);
    return kExitTempFail;
}

// What test-mail found, for people or as one JSON object.
struct TestMailEnd {
    int status = kExitOk;
    bool sent = false;
    int blat_status = -1;  ///< -1: blat did not end by itself
    std::string text;
    std::string report;  ///< blat's standard output, for JSON
};

}  // namespace

std::string json_string(const std::string& text) {
    std::string out = "\"";
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
        size_t length = utf8_sequence_length(bytes + i, text.size() - i);
        if (length == 0) {
            out += "\\ufffd";
            // Steps over one byte only, so that a valid character right after a bad byte is still
            // found.
            ++i;
            continue;
        }
        unsigned char c = bytes[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            // The escape takes six characters and a terminator, which fits in 8.
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out.append(text, i, length);
        }
        i += length;
    }
    return out + "\"";
}

std::string quoted(const std::string& text) {
    char out[kQuotedCapacity];
    log_quote_bytes(out, sizeof out, text.data(), text.size());
    return out;
}

int run_list(const AdminOptions& options) {
    std::string why;
    std::vector<std::string> files = message_files(options.spool, &why);
    // An empty list is a valid result, so failure is told by the text in why and not by the list.
    if (!why.empty()) {
        fprintf(stderr, "tovanel-admin: %s\n", why.c_str());
        return kExitNoInput;
    }
    // A problem here is reported but does not end the listing: files missing from the map are
    // shown with kUnknownState.
    std::map<std::string, StateRecord> states = read_states(options.spool, &why);
    if (!why.empty())
        fprintf(stderr, "tovanel-admin: %s\n", why.c_str());
    std::vector<std::pair<Listed, MessageRecord>> rows;
    for (const std::string& file : files) {
        std::string path = options.spool + "/" + file;
        Listed listed{"", file, kUnknownState, 0, 0};
        auto state = states.find(file);
        if (state != states.end()) {
            listed.time = state->second.time;
            listed.state = state->second.state;
            listed.files = state->second.files;
            listed.order = state->second.order;
        } else {
            // Gives a file without a state a time of its own, so that it can be filtered and
            // sorted among the others.
            listed.time = file_time(path);
        }
        MessageRecord record;
        // An unreadable message is reported and still listed, with whatever the record holds after
        // the failed read.
        if (!read_message(path, &record, &why))
            fprintf(stderr, "tovanel-admin: %s\n", why.c_str());
        // Has to follow read_message, since the count comes from the record when no state gives
        // one.
        if (state == states.end())
            listed.files = record.file_names.size();
        // The option's word "unknown" is translated to kUnknownState, the text that the rows
        // carry.
        std::string wanted = options.state == "unknown" ? kUnknownState : options.state;
        if (!options.state.empty() && listed.state != wanted)
            continue;
        // Compares the first ten characters as text. A time starting 2024-05-09 is dropped for
        // since 2024-05-10 and kept for 2024-05-09, so the given day is included. An empty time
        // sorts before any date and is dropped.
        if (!options.since.empty() && listed.time.compare(0, 10, options.since) < 0)
            continue;
        rows.emplace_back(listed, record);
    }
    // Oldest first, then by order. Rows equal in both, such as two files without a state and with
    // the same time, keep the sequence of message_files.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        return a.first.time != b.first.time ? a.first.time < b.first.time : a.first.order < b.first.order;
    });
    for (const auto& row : rows) {
        if (options.json) {
            printf("{\"time\":%s,\"file\":%s,\"state\":%s,\"to\":%s,\"subject\":%s,\"files\":%lu}\n",
                   json_string(row.first.time).c_str(), json_string(row.first.file).c_str(),
                   json_string(row.first.state).c_str(), json_string(row.second.mailto).c_str(),
                   json_string(row.second.subject).c_str(), row.first.files);
            continue;
        }
        printf("%s  %s  %s  to %s  subject %s  files %lu\n", row.first.time.c_str(), row.first.file.c_str(),
               row.first.state.c_str(), quoted(row.second.mailto).c_str(), quoted(row.second.subject).c_str(),
               row.first.files);
    }
    return kExitOk;
}

namespace {

// Settings, file list and targets are all settled before the first mail goes out. Targets are then
// sent one by one, and a failure of one does not stop the next.
int send_again(const AdminOptions& options, const SendKind& kind) {
    static GatewaySettings settings;
    if (!load_settings(&settings))
        return kExitConfig;
    std::string why;
    std::vector<std::string> files = message_files(options.spool, &why);
    if (!why.empty()) {
        fprintf(stderr, "tovanel-admin: %s\n", why.c_str());
        return kExitNoInput;
    }
    std::map<std::string, StateRecord> states = read_states(options.spool, &why);
    std::vector<std::string> targets;
    if (options.pending) {
        for (const std::string& file : files) {
            auto state = states.find(file);
            // The loop runs over the message files, so a state whose file is gone is passed over,
            // and a file without a state is never pending.
            if (state != states.end() && state->second.state == kind.state)
                targets.push_back(file);
        }
    } else {
        for (const std::string& argument : options.arguments) {
            // Reduces a path to its last part and looks that up in the spool's own list, so an
            // argument cannot lead outside the spool. One unknown name ends the run before
            // anything is mailed.
            std::string file = base_name(argument);
            if (std::find(files.begin(), files.end(), file) == files.end()) {
                fprintf(stderr, "tovanel-admin: %s is not a message file in %s\n", quoted(argument).c_str(),
                        options.spool.c_str());
                return kExitNoInput;
            }
            targets.push_back(file);
        }
    }
    // The spool path is used again after this change, so it must not depend on the former working
    // directory.
    if (!options.cgi_dir.empty())
        change_dir(options.cgi_dir);
    int status = kExitOk;
    for (const std::string& file : targets) {
        auto state = states.find(file);
        Resent resent;
        resent.file = file;
        resent.state = state == states.end() ? kUnknownState : state->second.state;
        int ended = resend_one(options, settings, kind, resent.state, &resent);
        if (options.json)
            print_resent(resent);
        // kExitDataErr counts only while nothing else has failed, and among other failures the
        // last one wins. The endings kExitDataErr, kExitTempFail, kExitDataErr give kExitTempFail.
        if (ended != kExitOk && (status == kExitOk || ended != kExitDataErr))
            status = ended;
    }
    return status;
}

}  // namespace

int run_resend(const AdminOptions& options) {
    // With --pending this takes submissions whose state is "not mailed"; --force lifts the state
    // check for those named as arguments.
    return send_again(options, {"not resent", "not mailed", StateReason::Resent, options.force});
}

// A held submission's state needs no --force: releasing it is what the hold
// waits for.
int run_release(const AdminOptions& options) {
    // The last value is fixed, so options.force has no effect on a release.
    return send_again(options, {"not released", "held", StateReason::Released, false});
}

// Writes the text to a temporary file in the spool and runs blat on it. kExitOk means that blat
// ran, not that it succeeded: the caller must look at end. On kExitCantCreate the error is already
// printed and failure is left untouched; on kExitUnavailable nothing is printed and failure is for
// the caller to report.
int mail_text(const AdminOptions& options, const std::string& address, const char* subject, const std::string& text,
              FileHandle output, ProcessEnd* end, FailReason* failure) {
    static char server[256];
    settings_read(kMailerSettingsKey, "SMTP server", server, sizeof server);
    std::string why;
    std::string message = make_temp_file(options.spool, text, &why);
    if (message.empty()) {
        fprintf(stderr, "tovanel-admin: %s\n", why.c_str());
        return kExitCantCreate;
    }
    if (!options.cgi_dir.empty())
        change_dir(options.cgi_dir);
    // The list holds pointers into message, address and server, which must stay unchanged until
    // process_run returns, and ends with nullptr.
    const char* argv[] = {"blat", message.c_str(), "-s",   subject, "-t", address.c_str(), "-f",
                          "",     "-server",       server, nullptr};
    *end = ProcessEnd{false, -1};
    // Writes out our own buffered lines first, since blat may write to the same standard output
    // and would otherwise get ahead of them.
    fflush(stdout);
    bool ran = process_run("blat", argv, output, end, failure);
    // Done whether or not blat ran, so that no temporary message stays in the spool.
    file_remove(message.c_str());
    return ran ? kExitOk : kExitUnavailable;
}

int run_test_mail(const AdminOptions& options) {
    // The caller must have made sure that there is at least one argument.
    const std::string& address = options.arguments[0];
    // The address becomes an argument of blat, where a leading hyphen could be taken for an
    // option.
    if (address.empty() || address[0] == '-') {
        fprintf(stderr, "tovanel-admin: %s is no address\n", quoted(address).c_str());
        return kExitUsage;
    }
    static char server[256];
    // Read here for the JSON object; mail_text reads the same setting for the command itself.
    settings_read(kMailerSettingsKey, "SMTP server", server, sizeof server);
    std::string why;
    // For JSON, blat's report becomes one of the object's strings.
    FileHandle output = options.json ? scratch_file(options.spool, &why) : standard_output();
    if (output == kNoFile) {
        fprintf(stderr, "tovanel-admin: %s\n", why.c_str());
        return kExitCantCreate;
    }
    ProcessEnd end;
    FailReason failure;
    int started = mail_text(options, address, "Tovanel test mail",
                            "This is a test mail of the Tovanel gateway, sent by tovanel-admin test-mail with the "
                            "gateway's settings.\n",
                            output, &end, &failure);
    // mail_text has already printed the reason, and no JSON object follows in this case.
    if (started == kExitCantCreate)
        return started;
    TestMailEnd told;
    told.report = options.json ? scratch_text(output) : "";
    if (started != kExitOk) {
        told.status = kExitUnavailable;
        told.text = failure.text;
    } else if (!end.exited) {
        // When blat did not exit by itself, end.code is the signal number, so blat_status stays at
        // -1 and is printed as null.
        told.status = kExitSoftware;
        told.text = "blat was ended by signal " + std::to_string(end.code);
    } else if (end.code != 0) {
        // May be null, in which case the parentheses are left out: the text then reads "blat ended
        // with 2; see" and so on.
        const char* meaning = mailer_status_meaning(end.code);
        told.status = kExitUnavailable;
        told.blat_status = end.code;
        told.text = "blat ended with " + std::to_string(end.code) + (meaning ? std::string(" (") + meaning + ")" : "") +
                    "; see " + (options.json ? std::string("its report") : std::string("blat's lines above")) +
                    ", then the relay's log (mailq, /var/log/mail.log)";
    } else {
        told.sent = true;
        told.blat_status = 0;
        told.text =
            "blat handed the mail on; if it does not arrive, look in the relay's queue (mailq) and log "
            "(/var/log/mail.log)";
    }
    if (options.json)
        printf("{\"to\":%s,\"server\":%s,\"sent\":%s,\"blat_status\":%s,\"message\":%s,\"report\":%s}\n",
               json_string(address).c_str(), json_string(server).c_str(), told.sent ? "true" : "false",
               told.blat_status < 0 ? "null" : std::to_string(told.blat_status).c_str(), json_string(told.text).c_str(),
               json_string(told.report).c_str());
    else
        printf("tovanel-admin: %s\n", told.text.c_str());
    return told.status;
}
