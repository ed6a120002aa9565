#include "admin/records.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "admin/admin.h"
#include "common/files.h"
#include "record/state_file.h"

namespace {

// The largest file read: a message file holds at most the form's bytes and
// the gateway's lines.
const size_t kMostRead = 64 * 1024 * 1024;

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
        if (out->size() > kMostRead) {
            file_close(file);
            *why = path + " is larger than 64 MiB";
            return false;
        }
    }
    file_close(file);
    return true;
}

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

// "NAME (N bytes)" as the gateway records a kept file.
bool file_value(const std::string& value, std::string* name) {
    static const char kEnd[] = " bytes)";
    size_t end_length = sizeof kEnd - 1;
    if (value.size() < end_length + 3 || value.compare(value.size() - end_length, end_length, kEnd) != 0)
        return false;
    size_t open = value.rfind(" (");
    if (open == std::string::npos || open + 2 >= value.size() - end_length)
        return false;
    for (size_t i = open + 2; i < value.size() - end_length; ++i)
        if (value[i] < '0' || value[i] > '9')
            return false;
    *name = value.substr(0, open);
    return true;
}

}  // namespace

std::map<std::string, StateRecord> read_states(const std::string& spool, std::string* why) {
    std::map<std::string, StateRecord> states;
    std::string path = spool + "/" + kStateFileName;
    std::string text;
    if (!file_exists(path.c_str()) || !read_whole(path, &text, why))
        return states;
    std::vector<std::string> lines = split(text, '\n');
    // The last piece follows the last line end: empty, or a line cut short.
    lines.pop_back();
    for (size_t i = 0; i < lines.size(); ++i) {
        std::vector<std::string> fields = split(lines[i], '\t');
        StateRecord record;
        SubmissionState state;
        if (fields.size() != 6 || !state_from_word(fields[2].c_str(), &state) ||
            !count_field(fields[4], "recipients=", &record.recipients) ||
            !count_field(fields[5], "files=", &record.files))
            continue;
        record.time = fields[0];
        record.file = fields[1];
        record.state = fields[2];
        record.reason = fields[3];
        auto earlier = states.find(record.file);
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
        if (file_value(value, &file_name))
            out->file_names.push_back(file_name);
    }
    return true;
}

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
    for (const auto& entry : read_states(spool, why))
        if (entry.second.state == "held" && entry.second.time.compare(0, 10, since) >= 0)
            held.push_back(entry.second);
    std::sort(held.begin(), held.end(), [](const StateRecord& a, const StateRecord& b) { return a.order < b.order; });
    return held;
}
