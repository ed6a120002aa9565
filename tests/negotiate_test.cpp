#include "request/negotiate.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(AcceptPrefersJson, WhenJsonWeighsMoreThanHtml) {
    struct Case {
        const char* name;
        const char* accept;
        bool want;
    } cases[] = {
        {"chromium page load",
         "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,"
         "application/signed-exchange;v=b3;q=0.7",
         false},
        {"firefox page load", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", false},
        {"fetch default", "*/*", false},
        {"json alone", "application/json", true},
        {"json over html", "application/json, text/html;q=0.9", true},
        {"equal weight is not higher", "text/html, application/json", false},
        {"jquery json", "application/json, text/javascript, */*; q=0.01", true},
        {"axios default: */* gives html the same weight", "application/json, text/plain, */*", false},
        {"fractions", "application/json;q=0.5, text/html;q=0.4", true},
        {"equal fractions", "application/json;q=0.5, text/html;q=0.5", false},
        {"smallest difference", "text/html;q=0, application/json;q=0.001", true},
        {"three decimals compared", "text/html;q=0.101, application/json;q=0.1", false},
        {"application wildcard", "application/*", true},
        {"text wildcard", "text/*", false},
        {"exact beats text wildcard", "text/*;q=0.5, application/json;q=0.6", true},
        {"text wildcard beats json", "text/*, application/json;q=0.9", false},
        {"exact json beats */*", "application/json;q=0, */*", false},
        {"exact json over weak */*", "*/*;q=0.1, application/json", true},
        {"exact html beats */*", "*/*, text/html;q=0.2", true},
        {"application wildcard beats */*", "*/*;q=1, application/*;q=0.1", false},
        {"json refused", "application/json;q=0", false},
        {"highest of equal ranges", "application/json;q=0.2, application/json;q=0.9, text/html;q=0.5", true},
        {"media parameters ignored", "text/html;level=1;q=0.2, application/json;charset=utf-8;q=0.3", true},
        {"types ignore case", "APPLICATION/JSON", true},
        {"parameter name ignores case", "Application/Json;Q=0.8, text/html;q=0.7", true},
        {"blanks", "text/html ; q=0.5 , application/json", true},
        {"q = with blanks", "text/html; q = 0.5, application/json", true},
        {"q over 1 ignored", "application/json;q=2, text/html;q=0.9", true},
        {"four decimals ignored", "application/json, text/html;q=0.1234", false},
        {"q of letters ignored", "application/json;q=abc, text/html", false},
        {"empty q ignored", "application/json;q=, text/html;q=0.5", true},
        {"1 with decimals", "application/json;q=1.000, text/html;q=0.999", true},
        {"1.001 ignored", "application/json;q=0.5, text/html;q=1.001", false},
        {"comma in quoted parameter", "text/html;x=\"a,application/json\", application/xml", false},
        {"semicolon in quoted parameter", "application/json;x=\"a;q=0\", text/html;q=0.5", true},
        {"escaped quote in parameter", "application/json;x=\"a\\\";q=0\", text/html;q=0.5", true},
        {"unterminated quote", "application/json;x=\"a, text/html", true},
        {"wildcard type with subtype", "*/json", false},
        {"no slash", "json", false},
        {"slash in subtype", "application/json/x", false},
        {"empty type", "/json", false},
        {"only commas", ",,,,", false},
        {"empty", "", false},
        {"control bytes", "application/\x01json", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(accept_prefers_json(c.accept), c.want);
    }
}

TEST(AcceptPrefersJson, AbsentHeaderMeansHtml) {
    EXPECT_FALSE(accept_prefers_json(nullptr));
}

TEST(AcceptPrefersJson, ReadsALongHeaderToItsEnd) {
    std::string accept;
    while (accept.size() < 1000)
        accept += "image/webp;q=0.5, ";
    EXPECT_FALSE(accept_prefers_json(accept.c_str()));
    EXPECT_TRUE(accept_prefers_json((accept + "application/json").c_str()));
    EXPECT_FALSE(accept_prefers_json((accept + "application/json, text/html").c_str()));
}

}  // namespace
