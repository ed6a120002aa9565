/*
 * Reads what the gateway leaves in the spool: the state file with its tab-separated lines, and the
 * message files with their `name = value` lines. spool_submissions joins the two into the sorted
 * list that other commands work from. read_pairs and read_message then open a single record, and
 * match_kept_files ties the file names in it to those stored in its folder. Results come back
 * through out parameters, with false or a text in *why on failure; spool_name_kind decides from a
 * name alone what an entry is.
 */
#include "admin/records.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

#include "admin/admin.h"
#include "common/files.h"
#include "record/state_file.h"
#include "record/upload_name.h"
#include "record/uploads.h"

namespace {

// The largest file read: a message file holds at most the form's bytes and
// the gateway's lines.
const size_t kMostRead = 64 * 1024 * 1024;

// Appends to *out, so the caller passes an empty string. After a failure *out may hold the part
// read so far.
bool read_whole(const std::string& path, std::string* out, std::string* why) {
    FailReason failure;
    FileHandle file = file_open_regular(path.c_str(), &failure);
    if (file == kNoFile) {
        *why = failure.text;
        return false;
    }
    char buffer[65536];
    for (;;) {
        long got = file_read(file, buffer, sizeof buffer);
        if (got < 0) {
            file_close(file);
            *why = "cannot read " + path;
            return false;
        }
        if (got == 0)
            break;
        out->append(buffer, static_cast<size_t>(got));
        // Checked after each block, so a file that is still growing cannot get round it. Memory
        // use stays within the limit plus one buffer, and exactly 64 MiB still passes.
        if (out->size() > kMostRead) {
            file_close(file);
            *why = path + " is larger than 64 MiB";
            return false;
        }
    }
    file_close(file);
    return true;
}

// Empty pieces are kept, so n separators give n + 1 pieces and the result is never empty.
// read_states needs both: it counts the fields and takes the last piece off unchecked.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

// `recipients=3` gives 3. A label with nothing after it, a sign or a blank is refused, which
// strtoul alone would let through.
bool count_field(const std::string& field, const char* label, unsigned long* out) {
    size_t length = std::strlen(label);
    if (field.compare(0, length, label) != 0 || field.size() == length)
        return false;
    for (size_t i = length; i < field.size(); ++i)
        if (field[i] < '0' || field[i] > '9')
            return false;
    *out = std::strtoul(field.c_str() + length, nullptr, 10);
    return true;
}

}  // namespace

// "NAME (N bytes)" as the gateway records a kept file.
bool kept_file_value(const std::string& value, std::string* name) {
    static const char kEnd[] = " bytes)";
    size_t end_length = sizeof kEnd - 1;
    // Room for ` (` and one digit before the ending, which also keeps the subtractions from
    // wrapping below zero.
    if (value.size() < end_length + 3 || value.compare(value.size() - end_length, end_length, kEnd) != 0)
        return false;
    // The last ` (` counts, so a name may have brackets of its own: `a (1).pdf (120 bytes)` gives
    // `a (1).pdf`. In `cv.pdf (120 bytes)` it is found at 6, and the digits run from 8 to 10.
    size_t open = value.rfind(" (");
    if (open == std::string::npos || open + 2 >= value.size() - end_length)
        return false;
    for (size_t i = open + 2; i < value.size() - end_length; ++i)
        if (value[i] < '0' || value[i] > '9')
            return false;
    *name = value.substr(0, open);
    return true;
}

std::map<std::string, StateRecord> read_states(const std::string& spool, std::string* why) {
    std::map<std::string, StateRecord> states;
    std::string path = spool + "/" + kStateFileName;
    std::string text;
    // A spool without a state file is no error: the map is empty and *why stays as it was. An
    // unreadable file gives an empty map too, so only *why tells them apart.
    if (!file_exists(path.c_str()) || !read_whole(path, &text, why))
        return states;
    std::vector<std::string> lines = split(text, '\n');
    // The last piece follows the last line end: empty, or a line cut short.
    lines.pop_back();
    for (size_t i = 0; i < lines.size(); ++i) {
        std::vector<std::string> fields = split(lines[i], '\t');
        StateRecord record;
        SubmissionState state;
        // Six fields: time, file, state, reason, recipients= and files=. A line that differs is
        // skipped without a word. The parsed state serves only as a check that the word is known;
        // the record keeps the word itself.
        if (fields.size() != 6 || !state_from_word(fields[2].c_str(), &state) ||
            !count_field(fields[4], "recipients=", &record.recipients) ||
            !count_field(fields[5], "files=", &record.files))
            continue;
        record.time = fields[0];
        record.file = fields[1];
        record.state = fields[2];
        record.reason = fields[3];
        auto earlier = states.find(record.file);
        // The latest line of a file wins, but the file keeps the place of its first one: with
        // lines for A, B and A again, A has the state of the third line and order 0.
        record.order = earlier == states.end() ? i : earlier->second.order;
        states[record.file] = record;
    }
    return states;
}

bool read_message(const std::string& path, MessageRecord* out, std::string* why) {
    std::string text;
    if (!read_whole(path, &text, why))
        return false;
    std::vector<std::string> lines = split(text, '\n');
    for (std::string& line : lines) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // A continued value, and the Sent line, name no field.
        if (line.compare(0, 2, "  ") == 0)
            continue;
        // The first ` = ` divides, so `subject = a = b` has the value `a = b`.
        size_t equals = line.find(" = ");
        if (equals == std::string::npos)
            continue;
        std::string name = line.substr(0, equals);
        std::string value = line.substr(equals + 3);
        if (!value.empty() && value.back() == ' ')
            value.pop_back();
        // The gateway keeps the last of a field given twice.
        if (name == "mailto")
            out->mailto = value;
        else if (name == "subject")
            out->subject = value;
        else if (name == "sender")
            out->sender = value;
        std::string file_name;
        // Looks at the value alone, whatever the field is called, and adds the names in the order
        // of the lines.
        if (kept_file_value(value, &file_name))
            out->file_names.push_back(file_name);
    }
    return true;
}

// Looks only at the prefix, the ending and whether it is a regular file. A caller that removes
// anything also needs the stricter spool_name_kind.
std::vector<std::string> message_files(const std::string& spool, std::string* why) {
    std::vector<std::string> names;
    std::vector<std::string> files;
    if (!folder_names(spool, &names, why))
        return files;
    for (const std::string& name : names)
        if (name.compare(0, 7, "Tovanel") == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0 &&
            is_regular_file(spool + "/" + name))
            files.push_back(name);
    return files;
}

std::vector<StateRecord> held_since(const std::string& spool, const std::string& since, std::string* why) {
    std::vector<StateRecord> held;
    // The dates are compared as text, YYYY-MM-DD against the first ten characters of the time. The
    // day itself is included, and an empty since lets all held records through.
    for (const auto& entry : read_states(spool, why))
        if (entry.second.state == "held" && entry.second.time.compare(0, 10, since) >= 0)
            held.push_back(entry.second);
    // The map is sorted by file name; this brings back the order in which the submissions first
    // appear in the state file.
    std::sort(held.begin(), held.end(), [](const StateRecord& a, const StateRecord& b) { return a.order < b.order; });
    return held;
}

// Unlike read_message it keeps all pairs and the full text of values with several lines. *out has
// to come in empty, because the rules for the first lines ask whether a pair has been read yet.
bool read_pairs(const std::string& path, std::vector<RecordPair>* out, std::string* why) {
    std::string text;
    if (!read_whole(path, &text, why))
        return false;
    std::vector<std::string> lines = split(text, '\n');
    // The piece after the final line end is no line; left in, it would add a line break to the
    // last value.
    if (!lines.empty() && lines.back().empty())
        lines.pop_back();
    for (std::string& line : lines) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Only ahead of the first pair. Later on, such a line is text that belongs to a value.
        if (out->empty() && line.compare(0, 6, "Sent: ") == 0)
            continue;
        size_t equals = line.find(" = ");
        // Tested before the ` = `, so that an indented `  a = b` stays text of the value above and
        // does not become a field. The two blanks are taken off again: `note = hi` and `  there `
        // become `hi`, a line break and `there`.
        if (line.compare(0, 2, "  ") == 0 && !out->empty()) {
            out->back().value += "\n" + line.substr(2);
            continue;
        }
        // A later line of a raw body ("Input = ...") that reads as no pair.
        if (equals == std::string::npos) {
            // Before the first pair there is no value to add to, and the line is dropped.
            if (!out->empty())
                out->back().value += "\n" + line;
            continue;
        }
        out->push_back({line.substr(0, equals), line.substr(equals + 3)});
    }
    // Each pair's line ends with one blank after its value.
    for (RecordPair& pair : *out)
        if (!pair.value.empty() && pair.value.back() == ' ')
            pair.value.pop_back();
    return true;
}

// Gives one entry for each visitor name, in the same order, and an empty one where nothing fits;
// read_row counts on that to pair the results with its values.
std::vector<std::string> match_kept_files(const std::vector<std::string>& visitor_names,
                                          const std::vector<std::string>& stored) {
    std::vector<std::string> matched;
    // A stored file is handed out once, so two uploads of the same name get two different files.
    std::set<std::string> taken;
    for (const std::string& visitor : visitor_names) {
        char safe[128];
        upload_safe_name(visitor.c_str(), safe, sizeof safe);
        std::string found;
        // Tries the plain safe name first, then the numbered ones from 2 up. If `cv.pdf` was sent
        // twice, the first takes the plain name; the second finds it taken and goes on to number
        // 2. The search ends at the first name that is stored and free, or when no further number
        // can be made.
        for (int n = 1; n <= kMostUploadFiles + 1 && found.empty(); ++n) {
            char candidate[160];
            if (n == 1)
                snprintf(candidate, sizeof candidate, "%s", safe);
            else if (!upload_numbered_name(safe, n, candidate, sizeof candidate))
                break;
            if (!taken.count(candidate) && std::find(stored.begin(), stored.end(), candidate) != stored.end())
                found = candidate;
        }
        if (!found.empty())
            taken.insert(found);
        // Pushed even when empty, or the later names would move up to the wrong visitor file.
        matched.push_back(found);
    }
    return matched;
}

namespace {

// The length is tested first, so a name that ends early is refused and not read past its end.
bool digits(const std::string& text, size_t from, size_t count) {
    if (from + count > text.size())
        return false;
    for (size_t i = from; i < from + count; ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

}  // namespace

// The whole name has to fit, because purge and erase remove files on its word. In
// `Tovanel1250304-101500-2.txt` the date is the 7 digits from 7, the time the 6 from 15, and the
// counter the single digit at 22, which leaves `.txt` from 23.
SpoolName spool_name_kind(const std::string& name) {
    if (name.compare(0, 7, "Tovanel") != 0)
        return SpoolName::Other;
    // The date with a year of two or three digits (from 1900), then the time.
    size_t date = 0;
    while (7 + date < name.size() && name[7 + date] >= '0' && name[7 + date] <= '9')
        ++date;
    size_t at = 7 + date;
    // The test of at against the size stands before name[at], and digits checks its own range, so
    // a short name ends here.
    if ((date != 6 && date != 7) || at >= name.size() || name[at] != '-' || !digits(name, at + 1, 6))
        return SpoolName::Other;
    at += 7;
    // The counter is optional, but a dash must be followed by one to nine digits.
    if (at < name.size() && name[at] == '-') {
        size_t counter = 0;
        while (at + 1 + counter < name.size() && name[at + 1 + counter] >= '0' && name[at + 1 + counter] <= '9')
            ++counter;
        if (counter == 0 || counter > 9)
            return SpoolName::Other;
        at += 1 + counter;
    }
    // Compared whole, so something like `.txt.bak` is Other.
    std::string rest = name.substr(at);
    if (rest == ".txt")
        return SpoolName::Message;
    if (rest == ".files")
        return SpoolName::Folder;
    return SpoolName::Other;
}

bool spool_submissions(const std::string& spool, const std::string& since, std::vector<Submission>* out,
                       std::string* why, std::string* state_problem) {
    std::vector<Submission>& rows = *out;
    std::vector<std::string> files = message_files(spool, why);
    // The text is the sign of failure here, so *why has to be empty on entry: a message left from
    // an earlier call would read as a failed one.
    if (!why->empty())
        return false;
    // Trouble with the state file goes into a text of its own and the result is still true.
    // Whether to go on is up to the caller: export only warns, erase stops.
    std::map<std::string, StateRecord> states = read_states(spool, state_problem);
    for (const std::string& file : files) {
        Submission row{file, "", kUnknownState, 0};
        auto state = states.find(file);
        if (state != states.end()) {
            row.time = state->second.time;
            row.state = state->second.state;
            row.order = state->second.order;
        } else {
            // No state line: the row is dated by the file itself and keeps kUnknownState and order
            // 0.
            row.time = file_time(spool + "/" + file);
        }
        // A time whose first ten characters equal since stays in.
        if (!since.empty() && row.time.compare(0, 10, since) < 0)
            continue;
        rows.push_back(row);
    }
    // Times are compared as text, and the order in the state file settles equal ones. Rows alike
    // in both keep the order in which message_files gave them, which is why the sort is a stable
    // one.
    std::stable_sort(rows.begin(), rows.end(), [](const Submission& a, const Submission& b) {
        return a.time != b.time ? a.time < b.time : a.order < b.order;
    });
    return true;
}
