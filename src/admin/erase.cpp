/*
 * Finds the submissions whose recorded values hold one mail address and, with --yes, removes them.
 * run_erase lowers the address, makes a short keyed hash of it, then reads the pairs of the
 * message files and looks for the address as a whole word. Matches are listed on stdout. A removal
 * takes the upload folder, then the message file; the state lines of what went are dropped in one
 * rewrite at the end. The summary, on stderr and in the system log, names the address by its hash
 * alone.
 */
#include <cstdio>
#include <cstring>
#include <set>

#include "admin/admin.h"
#include "admin/records.h"
#include "admin/spool.h"
#include "common/crypto.h"
#include "common/files.h"
#include "guards/rate_limit.h"
#include "mailer/addresses.h"

namespace {

const size_t kShownHashDigits = 8;

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// strchr also finds the terminating zero of its list, so a zero byte in a value would count as
// part of an address without the first test.
bool is_local_part_char(char c) {
    return is_alnum(c) || (c != '\0' && std::strchr("!#$%&'*+/=?^_`{|}~.-", c));
}

// A full stop that ends a sentence after the address is not part of it.
bool is_domain_char_at(const std::string& text, size_t at) {
    char c = text[at];
    return is_alnum(c) || c == '-' || (c == '.' && at + 1 < text.size() && is_alnum(text[at + 1]));
}

// ASCII letters only, so the result does not depend on the locale and bytes of UTF-8 text pass
// unchanged.
std::string lowered(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        c = lower(c);
    return out;
}

// The address as a whole word of the value: `b@example.org` is not in
// `bob@example.org` nor in `b@example.org.uk`.
bool holds_address(const std::string& value, const std::string& address) {
    std::string text = lowered(value);
    for (size_t at = text.find(address); at != std::string::npos; at = text.find(address, at + 1)) {
        size_t end = at + address.size();
        if ((at == 0 || !is_local_part_char(text[at - 1])) && (end == text.size() || !is_domain_char_at(text, end)))
            return true;
    }
    return false;
}

// The first digits of HMAC-SHA256 of the address, keyed by the rate file's
// salt: enough to tell two erasures apart in a log, nothing to find the
// address by without the spool.
bool keyed_hash(const std::string& spool, const std::string& address, std::string* shown, std::string* why) {
    FailReason failure;
    // The salt is read only from a spool that dir_access calls Private; otherwise its reason goes
    // to the caller and no hash is made.
    if (dir_access(spool.c_str(), &failure) != DirAccess::Private) {
        *why = failure.text;
        return false;
    }
    std::string path = spool + "/tovanel.rate";
    FileHandle file = file_open_private(path.c_str(), false, &failure);
    if (file == kNoFile) {
        *why = failure.text;
        return false;
    }
    uint8_t salt[kRateSaltSize];
    bool salted = rate_salt(file, salt, &failure);
    // Closed before the result is looked at, so the failing path does not leak the handle.
    file_close(file);
    if (!salted) {
        *why = path + ": " + failure.text;
        return false;
    }
    unsigned char digest[kSha256Bytes];
    if (!crypto_hmac_sha256(salt, sizeof salt, address.data(), address.size(), digest)) {
        *why = "the keyed hash cannot be made";
        return false;
    }
    // Two digits a byte and one zero at the end. Each snprintf writes a zero that the next one
    // overwrites, so the last needs the extra place.
    char hex[kSha256Bytes * 2 + 1];
    for (size_t i = 0; i < kSha256Bytes; ++i)
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    // Eight hex digits are the first four bytes of the digest.
    shown->assign(hex, kShownHashDigits);
    return true;
}

bool holds(const std::string& path, const std::string& address) {
    std::vector<RecordPair> pairs;
    std::string why;
    if (!read_pairs(path, &pairs, &why)) {
        fprintf(stderr, "tovanel-admin: erase: %s\n", why.c_str());
        return false;
    }
    for (const RecordPair& pair : pairs)
        if (holds_address(pair.value, address))
            return true;
    return false;
}

}  // namespace

int run_erase(const AdminOptions& options) {
    const std::string& given = options.arguments[0];
    if (!sender_is_plain_address(given.c_str()) || given.size() > 254) {
        fprintf(stderr, "tovanel-admin: erase: %s is not one plain address local@domain\n", quoted(given).c_str());
        return kExitUsage;
    }
    std::string address = lowered(given);
    Spool spool;
    std::string why, hash;
    // The hash is made before anything is listed or removed, so a run that could not name its
    // erasure in the log does not start.
    if (!spool.open(options.spool, &why) || !keyed_hash(options.spool, address, &hash, &why)) {
        fprintf(stderr, "tovanel-admin: erase: %s\n", why.c_str());
        return kExitNoPerm;
    }
    std::vector<Submission> submissions;
    std::string state_problem;
    // A state file that cannot be read stops the run here, though the message files alone would do
    // for the search: a removal has to rewrite that file too.
    if (!spool_submissions(options.spool, "", &submissions, &why, &state_problem) || !state_problem.empty()) {
        fprintf(stderr, "tovanel-admin: erase: nothing removed: %s\n", (why.empty() ? state_problem : why).c_str());
        return kExitNoInput;
    }
    std::set<std::string> found, removed;
    int status = kExitOk;
    for (const Submission& submission : submissions) {
        // spool_submissions lists by prefix and ending alone. The stricter name test keeps a file
        // that merely looks similar from being removed, and it proves the `.txt` that is cut off
        // below.
        if (spool_name_kind(submission.file) != SpoolName::Message ||
            !holds(options.spool + "/" + submission.file, address))
            continue;
        found.insert(submission.file);
        printf("%s  %s  %s\n", submission.time.c_str(), submission.file.c_str(), submission.state.c_str());
        if (!options.yes)
            continue;
        std::string folder = submission.file.substr(0, submission.file.size() - 4) + ".files";
        // The folder goes first. If it fails, the message file stays, so a later run finds the
        // address again and can finish the work.
        if (!spool.remove_folder(folder, &why) || !spool.remove_name(submission.file, &why)) {
            fprintf(stderr, "tovanel-admin: erase: %s\n", why.c_str());
            status = kExitCantCreate;
            continue;
        }
        // Only a submission that went completely is noted, so one that failed halfway keeps its
        // state lines.
        removed.insert(submission.file);
    }
    size_t lines = 0;
    // Without --yes the set stays empty, so a plain listing does not touch the state file.
    if (!removed.empty() && !spool.rewrite_state(removed, &lines, &why)) {
        fprintf(stderr, "tovanel-admin: erase: state lines kept: %s\n", why.c_str());
        status = kExitCantCreate;
    }
    char summary[256];
    if (options.yes)
        snprintf(summary, sizeof summary, "erase: %zu submissions held the address of keyed hash %s: %zu removed",
                 found.size(), hash.c_str(), removed.size());
    else
        snprintf(summary, sizeof summary,
                 "erase: %zu submissions hold the address of keyed hash %s: none removed (--yes removes them)",
                 found.size(), hash.c_str());
    fprintf(stderr, "tovanel-admin: %s\n", summary);
    system_log(summary);
    return status;
}
