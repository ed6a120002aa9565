/*
 * Writes the submissions of a spool to stdout, as CSV for a spreadsheet or as one JSON object a
 * line. run_export gets the submissions from spool_submissions and read_row turns each into a Row
 * of named values. All rows are in memory before the first byte goes out, because the CSV header
 * needs the names found in any of them. Problems go to stderr, so the exported data stays whole on
 * stdout.
 */
#include <algorithm>
#include <cstdio>
#include <map>

#include "admin/admin.h"
#include "admin/records.h"
#include "common/utf8.h"

namespace {

// A spreadsheet runs a cell that starts so as a formula; OWASP's list, with
// the fullwidth equals sign that some of them read as "=".
const char kFullwidthEquals[] = "\xEF\xBC\x9D";
const size_t kMostColumns = 100;

// Copies whole sequences and puts U+FFFD for a byte that starts none, then tries again at the next
// byte. So `a`, 0xFF, `b` becomes `a`, U+FFFD, `b`, and two bad bytes give two marks.
std::string valid_utf8(const std::string& text) {
    std::string out;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
        size_t length = utf8_sequence_length(bytes + i, text.size() - i);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append(text, i, length);
        i += length;
    }
    return out;
}

// The sizeof counts the closing zero, hence the - 1: three bytes are compared. An empty cell
// matches neither test.
bool runs_as_formula(const std::string& cell) {
    return (!cell.empty() && std::string("=+-@\t\r").find(cell[0]) != std::string::npos) ||
           cell.compare(0, sizeof kFullwidthEquals - 1, kFullwidthEquals) == 0;
}

// The order matters: the text is repaired, then given its apostrophe, then quoted, so that the
// apostrophe lands inside the quotes. `=1,"a"` becomes `'=1,"a"` and then `"'=1,""a"""`. A plain
// `-5` gets the apostrophe as well.
std::string csv_cell(const std::string& text) {
    std::string cell = valid_utf8(text);
    if (runs_as_formula(cell))
        cell.insert(0, "'");
    if (cell.find_first_of(",\"\r\n") == std::string::npos)
        return cell;
    std::string out = "\"";
    for (char c : cell) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

// Written by length, so a zero byte does not cut the text short and a percent sign has no meaning.
void put(const std::string& text) {
    fwrite(text.data(), 1, text.size(), stdout);
}

// Empty names are dropped: `a,,b` gives a and b, and an empty list gives nothing. Blanks around a
// name are kept as part of it.
std::vector<std::string> split_names(const std::string& list) {
    std::vector<std::string> names;
    size_t start = 0;
    for (;;) {
        size_t comma = list.find(',', start);
        std::string name = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!name.empty())
            names.push_back(name);
        if (comma == std::string::npos)
            return names;
        start = comma + 1;
    }
}

struct Row {
    Submission submission;
    std::vector<std::string> names;  ///< in their order, each once
    // Holds an entry for each of the names above; the map sorts by name, so the order has to come
    // from that list.
    std::map<std::string, std::string> values;
};

// The pairs of one submission, a name given twice as one value, each kept
// file as the name it has in the submission's folder.
Row read_row(const std::string& spool, const Submission& submission) {
    Row row{submission, {}, {}};
    std::string path = spool + "/" + submission.file;
    std::vector<RecordPair> pairs;
    std::string why;
    // A message file that cannot be read still gives a row, with its time, file and state but no
    // fields.
    if (!read_pairs(path, &pairs, &why))
        fprintf(stderr, "tovanel-admin: %s\n", why.c_str());
    std::string folder = path.substr(0, path.size() - 4) + ".files";
    std::vector<std::string> names, stored;
    if (is_directory(folder) && folder_names(folder, &names, &why))
        for (const std::string& name : names)
            if (is_regular_file(folder + "/" + name))
                stored.push_back(name);
    std::vector<std::string> visitor_names;
    std::string visitor;
    for (const RecordPair& pair : pairs)
        if (kept_file_value(pair.value, &visitor))
            visitor_names.push_back(visitor);
    // One result for each visitor name, in the same order, and empty where no stored file fits.
    std::vector<std::string> kept = match_kept_files(visitor_names, stored);
    size_t next_file = 0;
    for (const RecordPair& pair : pairs) {
        std::string value = pair.value;
        // This walks the pairs in the order of the loop above and with the same test, which is
        // what keeps next_file in step. An empty match still uses up its place, and the value then
        // stays as recorded, such as `cv.pdf (120 bytes)`.
        if (kept_file_value(pair.value, &visitor) && next_file < kept.size()) {
            const std::string& name = kept[next_file++];
            if (!name.empty())
                value = name;
        }
        auto found = row.values.find(pair.name);
        if (found == row.values.end()) {
            row.names.push_back(pair.name);
            row.values[pair.name] = value;
        } else {
            // A field given as red and then blue becomes `red; blue`, and keeps the place of its
            // first appearance.
            found->second += "; " + value;
        }
    }
    return row;
}

}  // namespace

int run_export(const AdminOptions& options) {
    std::string why, state_problem;
    std::vector<Submission> submissions;
    if (!spool_submissions(options.spool, options.since, &submissions, &why, &state_problem)) {
        fprintf(stderr, "tovanel-admin: %s\n", why.c_str());
        return kExitNoInput;
    }
    // A warning only: the rows are still written, with kUnknownState and the time of the file.
    if (!state_problem.empty())
        fprintf(stderr, "tovanel-admin: %s\n", state_problem.c_str());
    std::vector<Row> rows;
    for (const Submission& submission : submissions)
        rows.push_back(read_row(options.spool, submission));
    std::vector<std::string> columns = split_names(options.fields);
    // Without --fields the columns are the union of all names, in order of first appearance. With
    // it they are the names given, whether or not a submission has them.
    if (options.fields.empty())
        for (const Row& row : rows)
            for (const std::string& name : row.names)
                if (std::find(columns.begin(), columns.end(), name) == columns.end())
                    columns.push_back(name);
    // The 3 are time, file and state: 97 fields make 100 columns and pass quietly, 98 make 101 and
    // bring the hint. The export goes on either way.
    if (columns.size() + 3 > kMostColumns)
        fprintf(stderr, "tovanel-admin: export: %zu columns; choose the fields with --fields a,b,c\n",
                columns.size() + 3);
    if (options.format == "jsonl") {
        for (const Row& row : rows) {
            std::string line = "{\"time\":" + json_string(row.submission.time) +
                               ",\"file\":" + json_string(row.submission.file) +
                               ",\"state\":" + json_string(row.submission.state) + ",\"fields\":{";
            // Without --fields an object keeps the field order of its own submission, not that of
            // the union.
            const std::vector<std::string>& names = options.fields.empty() ? row.names : columns;
            bool first = true;
            for (const std::string& name : names) {
                auto value = row.values.find(name);
                // A field the submission lacks is left out of the object, while CSV has to write
                // an empty cell for it.
                if (value == row.values.end())
                    continue;
                line += (first ? "" : ",") + json_string(name) + ":" + json_string(value->second);
                first = false;
            }
            put(line + "}}\n");
        }
        return kExitOk;
    }
    // The byte order mark has to be the very first output, ahead of the header.
    if (options.bom)
        put("\xEF\xBB\xBF");
    std::string header = "time,file,state";
    for (const std::string& name : columns)
        header += "," + csv_cell(name);
    put(header + "\r\n");
    for (const Row& row : rows) {
        std::string line =
            csv_cell(row.submission.time) + "," + csv_cell(row.submission.file) + "," + csv_cell(row.submission.state);
        for (const std::string& name : columns) {
            auto value = row.values.find(name);
            // The comma is written even for a missing value; without it the later cells would
            // slide under the wrong header.
            line += "," + (value == row.values.end() ? std::string() : csv_cell(value->second));
        }
        put(line + "\r\n");
    }
    return kExitOk;
}
