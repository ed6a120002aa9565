/*
 * Reads the setting that names the allowed methods, and refuses GET submissions while only POST is
 * allowed.
 */
#include "guards/method.h"

#include <cstring>

#include "common/strings.h"

bool parse_allowed_methods(const char* value, MethodRule* out) {
    if (!value)
        return false;
    bool get = false;
    bool post = false;
    for (const char* p = value;;) {
        const char* comma = std::strchr(p, ',');
        const char* end = comma ? comma : p + std::strlen(p);
        const char* start = p;
        while (start < end && is_white(*start))
            ++start;
        while (end > start && is_white(end[-1]))
            --end;
        size_t length = static_cast<size_t>(end - start);
        // Points at the flag of the name just read. An unknown or empty name leaves it null and a
        // repeated name finds its flag set, so "POST," and "POST, POST" both fail the one test
        // below.
        bool* seen = nullptr;
        if (same_ascii_nocase(start, length, "GET", 3))
            seen = &get;
        else if (same_ascii_nocase(start, length, "POST", 4))
            seen = &post;
        if (!seen || *seen)
            return false;
        *seen = true;
        if (!comma)
            break;
        p = comma + 1;
    }
    // GET alone is not accepted. `out` is written only on success.
    if (!post)
        return false;
    *out = get ? MethodRule::GetAndPost : MethodRule::PostOnly;
    return true;
}

Verdict method_guard(bool is_get, bool post_only, FailReason* why) {
    if (!is_get || !post_only)
        return verdict_pass();
    fail_reason_format(why, "GET is not an allowed method");
    return verdict_refuse(Outcome::MethodRefused);
}
