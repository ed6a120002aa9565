#include "request/negotiate.h"

#include <cstddef>
#include <cstring>

#include "common/strings.h"

namespace {

struct Span {
    const char* start;
    const char* end;

    size_t length() const {
        return static_cast<size_t>(end - start);
    }
    bool is(const char* text) const {
        return same_ascii_nocase(start, length(), text, std::strlen(text));
    }
};

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

Span trim(Span s) {
    while (s.start < s.end && is_blank(*s.start))
        ++s.start;
    while (s.end > s.start && is_blank(s.end[-1]))
        --s.end;
    return s;
}

bool is_token(Span s) {
    if (s.start == s.end)
        return false;
    for (const char* p = s.start; p < s.end; ++p) {
        if (!is_ascii_alnum(*p) && !std::strchr("!#$%&'*+-.^_`|~", *p))
            return false;
    }
    return true;
}

// The next `separator` outside a quoted string, or `end`.
const char* find_unquoted(const char* p, const char* end, char separator) {
    bool quoted = false;
    for (; p < end; ++p) {
        if (quoted && *p == '\\' && p + 1 < end)
            ++p;
        else if (*p == '"')
            quoted = !quoted;
        else if (!quoted && *p == separator)
            return p;
    }
    return end;
}

// A q-value in thousandths: "0" or "1", then at most three decimals, none
// above 1.
bool parse_weight(Span s, int* thousandths) {
    size_t n = s.length();
    if (n == 0 || (s.start[0] != '0' && s.start[0] != '1'))
        return false;
    int value = (s.start[0] - '0') * 1000;
    if (n == 1) {
        *thousandths = value;
        return true;
    }
    if (s.start[1] != '.' || n > 5)
        return false;
    int scale = 100;
    for (const char* p = s.start + 2; p < s.end; ++p, scale /= 10) {
        if (*p < '0' || *p > '9')
            return false;
        value += (*p - '0') * scale;
    }
    if (value > 1000)
        return false;
    *thousandths = value;
    return true;
}

// The q-value that a media range gives a type, and how specifically it names it.
struct Weight {
    int specificity;  ///< 0 for no match, 1 for */*, 2 for type/*, 3 for type/subtype.
    int thousandths;
};

void consider(Weight* best, int specificity, int thousandths) {
    if (specificity > best->specificity)
        *best = {specificity, thousandths};
    else if (specificity == best->specificity && specificity > 0 && thousandths > best->thousandths)
        best->thousandths = thousandths;
}

int specificity(Span type, Span subtype, const char* want_type, const char* want_subtype) {
    if (type.is("*"))
        return subtype.is("*") ? 1 : 0;
    if (!type.is(want_type))
        return 0;
    if (subtype.is("*"))
        return 2;
    return subtype.is(want_subtype) ? 3 : 0;
}

void weigh_range(Span range, Weight* html, Weight* json) {
    const char* semicolon = find_unquoted(range.start, range.end, ';');
    Span media = trim({range.start, semicolon});
    const char* slash = static_cast<const char*>(std::memchr(media.start, '/', media.length()));
    if (!slash)
        return;
    Span type = {media.start, slash};
    Span subtype = {slash + 1, media.end};
    if (!is_token(type) || !is_token(subtype))
        return;
    int thousandths = 1000;
    for (const char* p = semicolon; p < range.end;) {
        const char* next = find_unquoted(p + 1, range.end, ';');
        Span parameter = {p + 1, next};
        const char* equals = static_cast<const char*>(std::memchr(parameter.start, '=', parameter.length()));
        if (equals && trim({parameter.start, equals}).is("q"))
            parse_weight(trim({equals + 1, parameter.end}), &thousandths);
        p = next;
    }
    consider(html, specificity(type, subtype, "text", "html"), thousandths);
    consider(json, specificity(type, subtype, "application", "json"), thousandths);
}

}  // namespace

bool accept_prefers_json(const char* accept) {
    if (!accept)
        return false;
    Weight html = {0, 0};
    Weight json = {0, 0};
    const char* end = accept + std::strlen(accept);
    for (const char* p = accept; p < end;) {
        const char* comma = find_unquoted(p, end, ',');
        weigh_range({p, comma}, &html, &json);
        p = comma < end ? comma + 1 : end;
    }
    return json.thousandths > html.thousandths;
}
