// The README's tables of answers and settings say what the code's tables
// hold: a row added to one and not the other fails here.
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pages/answer.h"
#include "request/gateway_settings.h"
#include "test_files.h"

namespace {

using Body = AnswerRow::Body;

// The rows of the README's table whose header line is `header`, each cut
// into its cells without the blanks around them; empty when there is none.
std::vector<std::vector<std::string>> readme_table(const std::string& header) {
    // TOVANEL_SOURCE_DIR has to be a string literal, because it is joined to the file name by
    // placing the two side by side.
    std::istringstream readme(read_file(TOVANEL_SOURCE_DIR "/README.md"));
    std::vector<std::vector<std::string>> rows;
    std::string line;
    // The header must match the whole line, so a reworded column or a trailing blank finds no
    // table. The search then runs to the end of the text, the reads below fail too, and the
    // callers see an empty result, which they assert against.
    while (std::getline(readme, line) && line != header) {
    }
    std::getline(readme, line);  // the line under the header
    // The table ends at the first line that does not start with "|", such as the blank line or the
    // prose after it.
    while (std::getline(readme, line) && line.size() > 1 && line[0] == '|') {
        std::vector<std::string> cells;
        std::string cell;
        // A "|" inside backticks belongs to the cell.
        bool quoted = false;
        // Starting at 1 skips the row's opening "|". A cell is stored only when its closing "|"
        // comes, so "| a | b |" gives "a" and "b", and a row needs that last "|" to keep its last
        // cell.
        for (size_t i = 1; i < line.size(); ++i) {
            char c = line[i];
            if (c == '`')
                quoted = !quoted;
            if (c == '|' && !quoted) {
                size_t start = cell.find_first_not_of(' ');
                size_t end = cell.find_last_not_of(' ');
                // A cell of blanks only is kept as an empty string, so the cells after it stay at
                // their column's index. For " a b ", start is 1 and end is 3, which gives "a b".
                cells.push_back(start == std::string::npos ? "" : cell.substr(start, end - start + 1));
                cell.clear();
            } else {
                cell += c;
            }
        }
        rows.push_back(cells);
    }
    return rows;
}

// A case-sensitive substring test: a README cell may say more than the code's table does, but must
// hold these exact words.
bool has(const std::string& cell, const std::string& text) {
    return cell.find(text) != std::string::npos;
}

// Each header line of a row's `lines`, as the README quotes it.
std::vector<std::string> quoted_lines(const char* lines) {
    // Null gives an empty list, so a row without extra header lines asks nothing of the README.
    std::vector<std::string> out;
    for (std::string rest = lines ? lines : ""; !rest.empty();) {
        // Each turn takes one line and erases it with its LF, so every line in `lines`, the last
        // one included, has to end in LF. "A: 1\nB: 2\n" gives `A: 1` and `B: 2`, each in
        // backticks.
        size_t end = rest.find('\n');
        out.push_back("`" + rest.substr(0, end) + "`");
        rest.erase(0, end + 1);
    }
    return out;
}

// These phrases are searched for word for word in the README, for the ordinary answer and for the
// one after mailing, so a phrase and the README change together. The switch has no default, which
// lets a compiler warn about a Body value that was not given its words.
const char* body_words(Body body) {
    switch (body) {
    case Body::None:
        return "no body";
    case Body::Empty:
        return "the CGI header alone";
    case Body::Refusal:
        return "the refusal page";
    case Body::IoError:
        return "the I/O error page";
    case Body::MissingFields:
        return "the missing-fields page";
    case Body::Reply:
        return "the page file or the built-in thank-you page";
    case Body::ReplyWithFailure:
        return "the page, then the failure line";
    case Body::NotSent:
        return "the not-sent page";
    }
    return "";
}

// Works from the README to the code: each row is matched to an outcome, its cell is checked
// against that outcome's AnswerRow, and at the end the outcomes seen are compared with those
// listed here.
TEST(ReadmeTables, TheHtmlAnswersAreTheAnswerTablesRows) {
    // Each README row by its first words, and the outcome it shows.
    struct Case {
        // The start of a row's first cell, not the whole of it. Several rows may lead to one
        // outcome, as three do to Held.
        const char* request;
        Outcome outcome;
    } cases[] = {
        {"no `REQUEST_METHOD`", Outcome::NoSubmission},
        {"an `OPTIONS` preflight", Outcome::Preflight},
        {"any other method", Outcome::OtherMethod},
        {"a GET when \"Allowed methods\" is `POST`", Outcome::MethodRefused},
        {"over \"Submissions per minute\"", Outcome::RateLimited},
        {"below \"Minimum free space\"", Outcome::NoSpace},
        {"the message file or an uploaded file cannot be written", Outcome::NotRecorded},
        {"the honeypot field filled", Outcome::Held},
        {"the same content from the same client", Outcome::Held},
        {"a bot check failed, \"Bot verdict\" `hold`", Outcome::Held},
        {"a bot check failed, \"Bot verdict\" `refuse`", Outcome::BotRefused},
        {"a field of `Tovanel-Required` missing", Outcome::MissingFields},
        {"the settings unusable", Outcome::Refused},
        {"the output file refused", Outcome::NotMailed},
        {"mailed", Outcome::Mailed},
    };
    std::vector<std::vector<std::string>> rows = readme_table("| request | answer | recorded | mailed |");
    ASSERT_FALSE(rows.empty());
    std::set<Outcome> shown;
    for (const auto& cells : rows) {
        // Cells 0 and 1 are read below, so a shorter row has to stop the test here.
        ASSERT_GE(cells.size(), 2u);
        SCOPED_TRACE(cells[0]);
        // The redirect is the mailed answer's other form, written apart
        // from the table.
        if (has(cells[0], "`Tovanel-Redirect`"))
            continue;
        const Case* match = nullptr;
        for (const auto& c : cases) {
            // rfind with position 0 is a prefix test. The longest matching prefix wins, so the
            // order of the cases does not matter even if one prefix comes to begin another.
            if (cells[0].rfind(c.request, 0) == 0 &&
                (!match || std::string(c.request).size() > std::string(match->request).size()))
                match = &c;
        }
        // This must be an ASSERT, as match is dereferenced right after it.
        ASSERT_TRUE(match) << "a README row that no outcome answers";
        shown.insert(match->outcome);
        const AnswerRow& row = answer_row(match->outcome);
        // The answer of every setting, and after it the one that "Answer
        // after mailing" gives instead, where there is one.
        const std::string& cell = cells[1];
        // Without the cut, the Status line of the other answer could satisfy or break the checks
        // on the ordinary one. Where the phrase is absent, find gives npos and the whole cell is
        // kept.
        std::string answer = cell.substr(0, cell.find(" (with \"Answer after mailing\""));
        // The README describes this answer by pointing to the mailed one and quotes no status or
        // body, so the checks further down cannot apply. The two table rows are compared with each
        // other instead.
        if (match->outcome == Outcome::Held) {
            // "exactly the answer of a mailed submission"
            const AnswerRow& mailed = answer_row(Outcome::Mailed);
            EXPECT_TRUE(has(answer, "exactly the answer of a mailed submission")) << answer;
            EXPECT_EQ(row.body, mailed.body);
            EXPECT_EQ(row.status, mailed.status);
            EXPECT_STREQ(row.json_status, mailed.json_status);
            EXPECT_EQ(row.json_code, mailed.json_code);
            continue;
        }
        // A null status means that no Status line is sent, and then the README must not quote one.
        // The closing backtick is part of the search, so a status that merely begins with the same
        // text does not pass.
        if (row.status) {
            EXPECT_TRUE(has(answer, std::string("`Status: ") + row.status + "`")) << answer;
        } else {
            EXPECT_FALSE(has(answer, "`Status: ")) << answer;
        }
        if (row.allow) {
            EXPECT_TRUE(has(answer, "`Allow: POST`")) << answer;
        }
        for (const std::string& line : quoted_lines(row.lines))
            EXPECT_TRUE(has(answer, line)) << answer << " lacks " << line;
        EXPECT_TRUE(has(answer, body_words(row.body))) << answer << " lacks " << body_words(row.body);
        // Searched in the whole cell, because `answer` was cut just before this text. The README
        // must name status and body in this fixed order, joined by "and".
        if (row.after_status) {
            std::string after = std::string("with \"Answer after mailing\" `yes`: `Status: ") + row.after_status +
                                "` and " + body_words(row.after_body);
            EXPECT_TRUE(has(cell, after)) << cell << " lacks " << after;
        }
    }
    // A set counts Held once although it has three cases, which makes it comparable with `shown`.
    std::set<Outcome> outcomes;
    for (const auto& c : cases)
        outcomes.insert(c.outcome);
    EXPECT_EQ(shown, outcomes) << "an outcome that the README does not show";
}

// Works from the cases to the README, since one README row can serve two outcomes: Mailed and Held
// share a row, so both must fit the same status and body.
TEST(ReadmeTables, TheJsonAnswersAreTheAnswerTablesRows) {
    struct Case {
        const char* outcome_words;
        Outcome outcome;
    } cases[] = {
        {"mailed, or the honeypot filled", Outcome::Mailed},
        {"mailed, or the honeypot filled", Outcome::Held},
        {"not recorded", Outcome::NotRecorded},
        {"the mailer failed", Outcome::NotMailed},
        {"refused: recipients", Outcome::Refused},
        {"a GET when only POST is allowed", Outcome::MethodRefused},
        {"over \"Submissions per minute\"", Outcome::RateLimited},
        {"below \"Minimum free space\"", Outcome::NoSpace},
        {"a required field missing", Outcome::MissingFields},
        {"a bot check failed, \"Bot verdict\" `refuse`", Outcome::BotRefused},
    };
    std::vector<std::vector<std::string>> rows = readme_table("| outcome | status | body |");
    ASSERT_FALSE(rows.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcome_words);
        const std::vector<std::string>* cells = nullptr;
        for (const auto& r : rows) {
            // The size test comes first because cells 1 and 2 are read later. The pointer stays
            // valid since `rows` does not change after it is built.
            if (r.size() >= 3 && r[0].rfind(c.outcome_words, 0) == 0)
                cells = &r;
        }
        ASSERT_TRUE(cells) << "no README row";
        const AnswerRow& row = answer_row(c.outcome);
        // Stops the test on null, as the pointer is appended to a std::string next.
        ASSERT_TRUE(row.json_status);
        EXPECT_TRUE(has((*cells)[1], std::string("`") + row.json_status + "`")) << (*cells)[1];
        if (row.allow) {
            EXPECT_TRUE(has((*cells)[1], "`Allow: POST`")) << (*cells)[1];
        }
        for (const std::string& line : quoted_lines(row.lines))
            EXPECT_TRUE(has((*cells)[1], line)) << (*cells)[1] << " lacks " << line;
        // A row without an error code is a success. Its text leaves out the closing brace, so the
        // README may show further members after "ok".
        std::string body = row.json_code ? std::string("\"error\":\"") + row.json_code + "\"" : "{\"ok\":true";
        EXPECT_TRUE(has((*cells)[2], body)) << (*cells)[2];
    }
    // The answers that have no JSON form: scripts get what browsers get.
    for (Outcome outcome : {Outcome::NoSubmission, Outcome::Preflight, Outcome::OtherMethod})
        EXPECT_EQ(answer_row(outcome).json_status, nullptr);
}

TEST(ReadmeTables, TheSettingsTableNamesEverySettingAndWhatAnUnusableOneIsTakenAs) {
    std::vector<std::vector<std::string>> rows =
        readme_table("| value | meaning | unset | unusable: taken as | shipped |");
    ASSERT_FALSE(rows.empty());
    size_t count = 0;
    // The call sets `count` to the length of the array it returns, so it has to come before the
    // loop that uses it.
    const SettingRow* settings = gateway_setting_rows(&count);
    std::set<std::string> documented, declared;
    for (const auto& cells : rows) {
        ASSERT_GE(cells.size(), 4u);
        documented.insert(cells[0]);
    }
    for (size_t i = 0; i < count; ++i) {
        const SettingRow& row = settings[i];
        SCOPED_TRACE(row.name);
        std::string name = std::string("`") + row.name + "`";
        declared.insert(name);
        // The README's "taken as" cell: the row's own words come first, then the strict number in
        // decimal, or the strict yes or no word in backticks. A row of another kind without words
        // of its own expects an empty cell.
        std::string want;
        if (row.doc_words)
            want = row.doc_words;
        else if (row.kind == SettingKind::Number)
            want = std::to_string(row.strict);
        else if (row.kind == SettingKind::YesNo)
            want = std::string("`") + (row.strict_yes ? row.yes_word : row.no_word) + "`";
        // A setting without a README row passes through this loop unchecked; the comparison of the
        // two sets below is what reports it, and also a README row that names no setting.
        for (const auto& cells : rows) {
            if (cells[0] == name) {
                EXPECT_EQ(cells[3], want);
            }
        }
    }
    EXPECT_EQ(documented, declared);
}

}  // namespace
