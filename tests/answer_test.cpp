/*
 * Looks up the answer row for an outcome and compares its JSON code and HTTP status. The row's
 * code then goes through write_json_error, whose whole output is compared, line end included.
 */
#include "pages/answer.h"

#include <string>

#include <gtest/gtest.h>

#include "pages/json_text.h"
#include "test_files.h"

namespace {

TEST(AnswerTable, EveryJsonErrorHasItsCodeAndStatus) {
    struct Case {
        Outcome outcome;
        const char* code;
        const char* status;
    } cases[] = {
        {Outcome::NotRecorded, "not_recorded", "500 Internal Server Error"},
        {Outcome::NotMailed, "not_mailed", "502 Bad Gateway"},
        {Outcome::Refused, "refused", "403 Forbidden"},
        {Outcome::MethodRefused, "method_not_allowed", "405 Method Not Allowed"},
        {Outcome::RateLimited, "rate_limited", "429 Too Many Requests"},
        {Outcome::NoSpace, "no_space", "503 Service Unavailable"},
        {Outcome::MissingFields, "missing_fields", "422 Unprocessable Content"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const AnswerRow& row = answer_row(c.outcome);
        EXPECT_STREQ(row.json_code, c.code);
        EXPECT_STREQ(row.json_status, c.status);
        // The other outcomes have a body of just the flag and the code, such as
        // {"ok":false,"error":"refused"} and CR LF. For missing fields only the row is checked
        // here.
        if (c.outcome != Outcome::MissingFields) {
            EXPECT_EQ(written([&row](TextOut* out) { write_json_error(out, row.json_code); }),
                      std::string("{\"ok\":false,\"error\":\"") + c.code + "\"}\r\n");
        }
    }
}

}  // namespace
