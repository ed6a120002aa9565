/*
 * Looks for names in the settings that are not among the known ones and finds the known name each
 * may be a slip of. The search walks value names and key paths, compares each with a table of
 * known names, and takes its suggestion from closest_name, which rests on edit_distance. Findings
 * go to the caller's visitor with its own context; log_unknown_names passes one that joins them
 * into a single log line.
 */
#include "request/setting_names.h"

#include <cstring>

#include "common/log.h"
#include "common/settings.h"
#include "common/strings.h"
#include "request/gateway_settings.h"

namespace {

// A name missing here is reported as unknown wherever it is set, so the table has to follow what
// the mailer reads.
const char* const kMailerNames[] = {"SMTP server", "SMTP port", "Sender",        "Local domain", "TLS",
                                    "CA file",     "Login",     "Password file", "Timeout",      "Charset"};

// Names longer than this are compared no further: none of the known ones
// comes near it.
const size_t kLongestCompared = 64;

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The letters of a name without its blanks, lowered: "honeypotfield".
void squeezed(const char* name, char* out, size_t capacity) {
    size_t length = 0;
    for (const char* p = name; *p && length + 1 < capacity; ++p)
        if (*p != ' ' && *p != '\t' && *p != '_' && *p != '-')
            out[length++] = lower(*p);
    out[length] = '\0';
}

// Borrows the name pointers of the gateway's setting table. A row past the 64th would be left out,
// and its name then reported as unknown.
struct KnownNames {
    const char* names[64];
    size_t count;
};

void gateway_names(KnownNames* out) {
    size_t rows_count = 0;
    const SettingRow* rows = gateway_setting_rows(&rows_count);
    out->count = 0;
    for (size_t i = 0; i < rows_count && out->count < sizeof out->names / sizeof out->names[0]; ++i)
        out->names[out->count++] = rows[i].name;
}

bool is_known(const char* name, const char* const* known, size_t count) {
    // Most files spell the names as the table does: those settle at once.
    for (size_t i = 0; i < count; ++i)
        if (std::strcmp(name, known[i]) == 0)
            return true;
    for (size_t i = 0; i < count; ++i)
        if (equals_ascii_nocase(name, known[i]))
            return true;
    return false;
}

struct ValueSearch {
    NameVisitor visit;
    void* context;
    const char* key;
    const char* const* known;
    size_t count;
};

void check_value(void* context, const char* name) {
    const ValueSearch* search = static_cast<const ValueSearch*>(context);
    if (!is_known(name, search->known, search->count))
        search->visit(search->context, NameProblem::UnknownValue, search->key, name,
                      closest_name(name, search->known, search->count));
}

struct KeySearch {
    NameVisitor visit;
    void* context;
    const char* const* known;
    size_t count;
};

void check_key(void* context, const char* key) {
    const KeySearch* search = static_cast<const KeySearch*>(context);
    if (is_known(key, search->known, search->count))
        return;
    const char* close = closest_name(key, search->known, search->count);
    // Unrelated keys are normal beside the known ones, so a key is reported only when it resembles
    // one; an unknown value is reported even without a suggestion.
    if (close)
        search->visit(search->context, NameProblem::CloseKey, key, key, close);
}

struct LogLine {
    TextBuilder builder;
    bool any;
};

// A key path keeps its backslashes, which log_quote would hide: it is the
// administrator's text, and only its control bytes are masked.
void add_quoted(TextBuilder* builder, NameProblem problem, const char* text) {
    char shown[kQuotedCapacity];
    if (problem == NameProblem::UnknownValue) {
        log_quote(shown, sizeof shown, text);
        builder->add(shown);
        return;
    }
    copy_shown(shown, sizeof shown, text, std::strlen(text));
    builder->add('"').add(shown).add('"');
}

void add_to_line(void* context, NameProblem problem, const char*, const char* name, const char* suggestion) {
    LogLine* line = static_cast<LogLine*>(context);
    line->builder.add(line->any ? "; " : "").add(problem == NameProblem::UnknownValue ? "unknown value " : "key ");
    add_quoted(&line->builder, problem, name);
    if (problem == NameProblem::CloseKey)
        line->builder.add(" is read by no program");
    if (suggestion) {
        line->builder.add(" (did you mean ");
        add_quoted(&line->builder, problem, suggestion);
        line->builder.add("?)");
    }
    line->any = true;
}

}  // namespace

const char* const* mailer_setting_names(size_t* count) {
    *count = sizeof kMailerNames / sizeof kMailerNames[0];
    return kMailerNames;
}

size_t edit_distance(const char* a, const char* b, size_t limit) {
    size_t la = std::strlen(a), lb = std::strlen(b);
    if (la > kLongestCompared || lb > kLongestCompared)
        return limit + 1;
    // Each insert or delete changes the length by one, so the difference in length is the least
    // number of edits.
    if ((la > lb ? la - lb : lb - la) > limit)
        return limit + 1;
    // Three rows of the optimal string alignment table: the swap looks two back.
    size_t rows[3][kLongestCompared + 1];
    for (size_t j = 0; j <= lb; ++j)
        rows[0][j] = j;
    for (size_t i = 1; i <= la; ++i) {
        // Each row overwrites the one from three steps ago: at i = 4, row 3 is in slot 0, row 2 in
        // slot 2, and the new row goes to slot 1. At i = 1 `two_back` is not yet filled, and the
        // test i > 1 below keeps it unread.
        const size_t* before = rows[(i + 2) % 3];
        const size_t* two_back = rows[(i + 1) % 3];
        size_t* row = rows[i % 3];
        row[0] = i;
        size_t smallest = row[0];
        for (size_t j = 1; j <= lb; ++j) {
            size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
            size_t best = before[j - 1] + cost;
            if (before[j] + 1 < best)
                best = before[j] + 1;
            if (row[j - 1] + 1 < best)
                best = row[j - 1] + 1;
            if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1]) &&
                two_back[j - 2] + 1 < best)
                best = two_back[j - 2] + 1;
            row[j] = best;
            if (best < smallest)
                smallest = best;
        }
        // Later rows cannot come back under the limit. A swap skips this row, but the smallest
        // value grows by at most one per row, so the row before holds at least `limit` and a swap
        // from it costs at least limit + 1.
        if (smallest > limit)
            return limit + 1;
    }
    size_t result = rows[la % 3][lb];
    return result > limit ? limit + 1 : result;
}

const char* closest_name(const char* name, const char* const* known, size_t count) {
    if (is_known(name, known, count))
        return nullptr;
    char plain[kLongestCompared + 1];
    squeezed(name, plain, sizeof plain);
    const char* best = nullptr;
    // One above the largest limit used below; the strict comparison lets the earlier name win a
    // tie.
    size_t best_distance = 3;
    for (size_t i = 0; i < count; ++i) {
        char known_plain[kLongestCompared + 1];
        squeezed(known[i], known_plain, sizeof known_plain);
        // Settles the match whatever the distance: "S M T P server" is three edits from "SMTP
        // server" but equal once squeezed. A name of blanks only squeezes to nothing and must not
        // match here.
        if (plain[0] && std::strcmp(plain, known_plain) == 0)
            return known[i];
        // Two edits would turn a short name into an unrelated one: "SSL" becomes "TLS" by one
        // change and one swap, so with a limit of 1 it gets no suggestion.
        size_t limit = std::strlen(known[i]) <= 4 ? 1 : 2;
        size_t distance = edit_distance(name, known[i], limit);
        if (distance <= limit && distance < best_distance) {
            best = known[i];
            best_distance = distance;
        }
    }
    return best;
}

void find_unknown_names(NameVisitor visit, void* context) {
    KnownNames gateway;
    gateway_names(&gateway);
    ValueSearch values{visit, context, kGatewayKey, gateway.names, gateway.count};
    settings_for_each_name(kGatewayKey, check_value, &values);
    size_t mailer_count = 0;
    const char* const* mailer = mailer_setting_names(&mailer_count);
    values = ValueSearch{visit, context, kMailerSettingsKey, mailer, mailer_count};
    settings_for_each_name(kMailerSettingsKey, check_value, &values);

    // Each walk below has its own list, holding the full paths expected under the key it starts
    // from.
    static const char* const kSoftwareKeys[] = {kGatewayKey, "SOFTWARE\\Public Domain"};
    KeySearch keys{visit, context, kSoftwareKeys, 2};
    settings_for_each_key("SOFTWARE", check_key, &keys);
    static const char* const kGatewayKeys[] = {"SOFTWARE\\Tovanel\\Aliases"};
    keys = KeySearch{visit, context, kGatewayKeys, 1};
    settings_for_each_key(kGatewayKey, check_key, &keys);
    static const char* const kMailerKeys[] = {kMailerSettingsKey};
    keys = KeySearch{visit, context, kMailerKeys, 1};
    settings_for_each_key("SOFTWARE\\Public Domain", check_key, &keys);
}

void log_unknown_names() {
    static char text[4096];
    LogLine line{TextBuilder(text, sizeof text), false};
    // The source is written before the search, as findings are appended behind it; without a
    // finding the text is not logged.
    line.builder.add(settings_source()).add(": ");
    find_unknown_names(add_to_line, &line);
    if (line.any)
        log_line("settings", text);
}
