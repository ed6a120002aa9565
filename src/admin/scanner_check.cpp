/*
 * Works out the largest stream clamd accepts, as its configuration file tells it. A file that
 * opens gives the default at first; each valid StreamMaxLength line then replaces the number, so
 * the last one counts. A value that is no size ends the reading with `read` off and `problem` set.
 */
#include <cstdio>
#include <string>

#include "admin/admin.h"

namespace {

// clamd's default when the file does not set it.
constexpr unsigned long long kClamdDefaultStreamMax = 100ull * 1024 * 1024;

// A SIZE of clamd's configuration: digits, then k/K or m/M or nothing.
bool read_size(const std::string& text, unsigned long long* out) {
    size_t digits = 0;
    unsigned long long value = 0;
    // At most 15 digits are taken: a sixteenth stays in the unit below and the text is refused.
    // "25M" gives 25 * 1024 * 1024 = 26214400.
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9' && digits < 15)
        value = value * 10 + static_cast<unsigned long long>(text[digits++] - '0');
    if (digits == 0)
        return false;
    std::string unit = text.substr(digits);
    if (unit == "k" || unit == "K")
        value *= 1024;
    else if (unit == "m" || unit == "M")
        value *= 1024 * 1024;
    else if (!unit.empty())
        return false;
    *out = value;
    return true;
}

}  // namespace

ClamdStreamLimit clamd_stream_limit(const std::string& config_path) {
    ClamdStreamLimit limit;
    FILE* file = fopen(config_path.c_str(), "r");
    if (!file) {
        limit.problem = "cannot be read";
        return limit;
    }
    limit.read = true;
    limit.bytes = kClamdDefaultStreamMax;
    char line[4096];
    while (fgets(line, sizeof line, file)) {
        std::string text(line);
        while (!text.empty() &&
               (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
            text.pop_back();
        static const std::string kName = "StreamMaxLength";
        if (text.compare(0, kName.size(), kName) != 0 || text.size() == kName.size() ||
            (text[kName.size()] != ' ' && text[kName.size()] != '\t'))
            continue;
        // Trailing blanks are gone and a blank follows the name, so some value is there and
        // `value` is never npos.
        size_t value = text.find_first_not_of(" \t", kName.size());
        if (!read_size(text.substr(value), &limit.bytes)) {
            limit.read = false;
            limit.problem = "StreamMaxLength " + text.substr(value) + " is not a size";
            break;
        }
    }
    fclose(file);
    return limit;
}
