/*
 * Decides between an HTML and a JSON answer by weighing both types against an Accept header. The
 * header is split at commas into media ranges; each range yields a type, a subtype and a q-value,
 * which are offered to two running weights, one for text/html and one for application/json. The
 * weights left after the last range are compared, so the order of the ranges does not matter.
 */
#include "request/negotiate.h"

#include <cstddef>
#include <cstring>

#include "common/strings.h"

namespace {

bool is(Span s, const char* text) {
    return same_ascii_nocase(s.start, s.length, text, std::strlen(text));
}

Span trim(Span s) {
    while (s.length > 0 && is_blank(*s.start)) {
        ++s.start;
        --s.length;
    }
    while (s.length > 0 && is_blank(s.start[s.length - 1]))
        --s.length;
    return s;
}

bool is_token(Span s) {
    if (s.length == 0)
        return false;
    for (const char* p = s.start; p < span_end(s); ++p) {
        if (!is_ascii_alnum(*p) && !std::strchr("!#$%&'*+-.^_`|~", *p))
            return false;
    }
    return true;
}

// The next `separator` outside a quoted string, or `end`.
const char* find_unquoted(const char* p, const char* end, char separator) {
    bool quoted = false;
    for (; p < end; ++p) {
        // A backslash inside quotes takes the next character with it, so an escaped quote does not
        // end the string. After a quote that is never closed no separator is found, and the rest
        // counts as one piece.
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
    size_t n = s.length;
    if (n == 0 || (s.start[0] != '0' && s.start[0] != '1'))
        return false;
    int value = (s.start[0] - '0') * 1000;
    if (n == 1) {
        *thousandths = value;
        return true;
    }
    // The longest form has five characters: "0.125" gives 0 + 100 + 20 + 5 = 125. A bare "0."
    // passes too, as 0.
    if (s.start[1] != '.' || n > 5)
        return false;
    int scale = 100;
    for (const char* p = s.start + 2; p < span_end(s); ++p, scale /= 10) {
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
    if (is(type, "*"))
        return is(subtype, "*") ? 1 : 0;
    if (!is(type, want_type))
        return 0;
    if (is(subtype, "*"))
        return 2;
    return is(subtype, want_subtype) ? 3 : 0;
}

void weigh_range(Span range, Weight* html, Weight* json) {
    const char* range_end = span_end(range);
    const char* semicolon = find_unquoted(range.start, range_end, ';');
    Span media = trim(span_between(range.start, semicolon));
    const char* slash = static_cast<const char*>(std::memchr(media.start, '/', media.length));
    if (!slash)
        return;
    Span type = span_between(media.start, slash);
    Span subtype = span_between(slash + 1, span_end(media));
    // The asterisk is among the token characters, so wildcards get through here and are told apart
    // in specificity().
    if (!is_token(type) || !is_token(subtype))
        return;
    int thousandths = 1000;
    for (const char* p = semicolon; p < range_end;) {
        const char* next = find_unquoted(p + 1, range_end, ';');
        Span parameter = span_between(p + 1, next);
        const char* equals = static_cast<const char*>(std::memchr(parameter.start, '=', parameter.length));
        // A failed parse_weight leaves the number as it was, so a malformed q keeps 1000 or an
        // earlier valid q. Of several valid ones the last counts.
        if (equals && is(trim(span_between(parameter.start, equals)), "q"))
            parse_weight(trim(span_between(equals + 1, span_end(parameter))), &thousandths);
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
        weigh_range(span_between(p, comma), &html, &json);
        p = comma < end ? comma + 1 : end;
    }
    return json.thousandths > html.thousandths;
}
