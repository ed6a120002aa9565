/*
 * Checks how a setting that lists the allowed request methods is turned into a rule. Only POST
 * alone or GET and POST together are taken, in either order and any case, with blanks around the
 * names; a null or other value is refused and must leave the caller's rule as it was.
 */
#include "guards/method.h"

#include <gtest/gtest.h>

namespace {

TEST(ParseAllowedMethods, TakesGetAndPostOrPostInAnySpelling) {
    struct Case {
        const char* name;
        const char* value;
        bool want_ok;
        // In a refused case this only picks the starting rule: GetAndPost here makes got start as
        // PostOnly, and PostOnly must still be there after the call.
        MethodRule want;
    } cases[] = {
        {"both", "GET, POST", true, MethodRule::GetAndPost},
        {"post", "POST", true, MethodRule::PostOnly},
        {"lower case", "post", true, MethodRule::PostOnly},
        {"blanks", " GET ,POST ", true, MethodRule::GetAndPost},
        {"other order", "POST,GET", true, MethodRule::GetAndPost},
        {"tabs and mixed case", "\tPost\t", true, MethodRule::PostOnly},
        {"null", nullptr, false, MethodRule::GetAndPost},
        {"empty", "", false, MethodRule::GetAndPost},
        {"get alone", "GET", false, MethodRule::GetAndPost},
        {"trailing comma", "POST,", false, MethodRule::GetAndPost},
        {"twice", "POST, POST", false, MethodRule::GetAndPost},
        {"another method", "GET, POST, PUT", false, MethodRule::GetAndPost},
        {"unknown", "PUT", false, MethodRule::GetAndPost},
        {"blank separated", "GET POST", false, MethodRule::GetAndPost},
        {"semicolon", "GET;POST", false, MethodRule::GetAndPost},
        {"longer word", "POSTS", false, MethodRule::GetAndPost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts on the other answer, so that a rule left untouched shows.
        MethodRule got = c.want == MethodRule::GetAndPost ? MethodRule::PostOnly : MethodRule::GetAndPost;
        MethodRule before = got;
        EXPECT_EQ(parse_allowed_methods(c.value, &got), c.want_ok);
        EXPECT_EQ(got, c.want_ok ? c.want : before);
    }
}

}  // namespace
