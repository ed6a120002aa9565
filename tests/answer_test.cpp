/*
 * Holds the listed outcomes to their error codes and HTTP statuses, and the JSON error bodies to
 * their exact bytes. Each test takes a row from answer_row and hands its code to a writer inside
 * written, whose text is then compared. A changed code, status or line end therefore fails here
 * before it reaches a script that reads the answers.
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
        {Outcome::BotRefused, "refused", "403 Forbidden"},
    };
    // Refused and BotRefused share both code and status, so a client cannot tell them apart by
    // these.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const AnswerRow& row = answer_row(c.outcome);
        EXPECT_STREQ(row.json_code, c.code);
        EXPECT_STREQ(row.json_status, c.status);
        // For missing fields only the code and the status are compared, not this plain body.
        if (c.outcome != Outcome::MissingFields) {
            EXPECT_EQ(written([&row](TextOut* out) { write_json_error(out, row.json_code); }),
                      std::string("{\"ok\":false,\"error\":\"") + c.code + "\"}\r\n");
        }
    }
}

// A bot's refusal tells the widget when a new challenge may pass, and
// nothing else of why.
TEST(AnswerTable, ABotRefusalSaysWhenToRetry) {
    const AnswerRow& row = answer_row(Outcome::BotRefused);
    EXPECT_STREQ(row.status, "403 Forbidden");
    EXPECT_EQ(row.body, AnswerRow::Body::Refusal);
    EXPECT_EQ(row.after_status, nullptr);
    EXPECT_EQ(written([&row](TextOut* out) { write_json_error_retry(out, row.json_code); }),
              "{\"ok\":false,\"error\":\"refused\",\"retry\":true}\r\n");
}

}  // namespace
