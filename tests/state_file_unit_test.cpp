/*
 * Checks the lines that record what became of each submission: how an entry is formatted, how its
 * state word is read back, and how lines are appended to the file in a spool directory. The
 * entries share one fixed time, so the expected lines can be written out in full.
 * state_format_line fills a buffer of the caller's and returns the line's length, or 0 when it
 * does not fit. Only the append test touches the disk, in scratch directories of its own.
 */
#include <string>

#include <gtest/gtest.h>

#include "common/file_lock.h"
#include "record/state_file.h"
#include "test_files.h"

namespace {

// The clock reading is the same for every offset: 60 gives 09:09:05+0100 and -330 gives
// 09:09:05-0530. The fourth value, 6, does not appear in a state line.
RequestTime at(int offset_minutes) {
    RequestTime t{2026, 3, 7, 6, 9, 9, 5, offset_minutes};
    return t;
}

TEST(StateFile, LinesTable) {
    struct Case {
        const char* label;
        StateEntry entry;
        const char* want;
    };
    // A path is reduced to what follows its last slash or backslash. For a duplicate, the file
    // name of the first copy stands where the reason word would be.
    const Case cases[] = {
        {"mailed, east of UTC",
         {at(60), "/var/spool/tovanel/Tovanel7032126-090905.txt", SubmissionState::Mailed, StateReason::Sent, 1, 0},
         "2026-03-07T09:09:05+0100\tTovanel7032126-090905.txt\tmailed\tsent\trecipients=1\tfiles=0\n"},
        {"not mailed, west of UTC by a half hour",
         {at(-330), "spool/Tovanel7032126-090905-2.txt", SubmissionState::NotMailed, StateReason::Mailer, 3, 2},
         "2026-03-07T09:09:05-0530\tTovanel7032126-090905-2.txt\tnot mailed\tmailer\trecipients=3\tfiles=2\n"},
        {"a Windows path",
         {at(0), "C:\\Temp/x\\Tovanel1.txt", SubmissionState::Honeypot, StateReason::Honeypot, 0, 0},
         "2026-03-07T09:09:05+0000\tTovanel1.txt\thoneypot\thoneypot\trecipients=0\tfiles=0\n"},
        {"refused for its recipients",
         {at(0), "Tovanel1.txt", SubmissionState::Refused, StateReason::Recipients, 0, 0},
         "2026-03-07T09:09:05+0000\tTovanel1.txt\trefused\trecipients\trecipients=0\tfiles=0\n"},
        {"a duplicate names its first copy",
         {at(0), "/spool/Tovanel2.txt", SubmissionState::Duplicate, StateReason::Duplicate, 1, 1, nullptr,
          "/spool/Tovanel1.txt"},
         "2026-03-07T09:09:05+0000\tTovanel2.txt\tduplicate\tTovanel1.txt\trecipients=1\tfiles=1\n"},
    };
    for (const Case& c : cases) {
        char line[kStateLineCapacity];
        size_t length = state_format_line(c.entry, line, sizeof line);
        // Building the string from the returned length checks that length along with the text.
        EXPECT_EQ(std::string(line, length), c.want) << c.label;
    }
}

TEST(StateFile, ALineThatDoesNotFitIsNotCut) {
    // The name alone is as long as the buffer, so the line cannot fit whatever else it holds.
    std::string name(kStateLineCapacity, 'x');
    StateEntry entry{at(0), name.c_str(), SubmissionState::Mailed, StateReason::Sent, 1, 0};
    char line[kStateLineCapacity];
    EXPECT_EQ(state_format_line(entry, line, sizeof line), 0u);
}

TEST(StateFile, WordsRoundTrip) {
    const SubmissionState states[] = {SubmissionState::Mailed,  SubmissionState::NotMailed,
                                      SubmissionState::Refused, SubmissionState::Honeypot,
                                      SubmissionState::Held,    SubmissionState::Duplicate};
    for (SubmissionState state : states) {
        // Starting from Honeypot shows up a call that returns true without storing a state, for
        // each state but Honeypot itself.
        SubmissionState back = SubmissionState::Honeypot;
        EXPECT_TRUE(state_from_word(state_word(state), &back)) << state_word(state);
        EXPECT_EQ(back, state);
    }
    SubmissionState unused;
    // Words must match whole and in their exact case: "holding" is no state word, and neither is
    // "Mailed" beside "mailed".
    EXPECT_FALSE(state_from_word("holding", &unused));
    EXPECT_FALSE(state_from_word("Mailed", &unused));
}

TEST(StateFile, AppendsAndKeepsNothingInASharedSpool) {
    ScratchDir dir;
    StateEntry entry{at(0), "Tovanel1.txt", SubmissionState::Mailed, StateReason::Sent, 1, 0};
    FailReason why;
    ASSERT_TRUE(state_append(dir.path().string().c_str(), nullptr, entry, &why)) << why.text;
    // The second append must leave the first line in place, so the same submission then has two
    // lines, the later state last.
    entry.state = SubmissionState::NotMailed;
    entry.reason = StateReason::Mailer;
    ASSERT_TRUE(state_append(dir.path().string().c_str(), nullptr, entry, &why)) << why.text;
    EXPECT_EQ(read_file(dir.file(kStateFileName)),
              "2026-03-07T09:09:05+0000\tTovanel1.txt\tmailed\tsent\trecipients=1\tfiles=0\n"
              "2026-03-07T09:09:05+0000\tTovanel1.txt\tnot mailed\tmailer\trecipients=1\tfiles=0\n");

    // A non-null reason in the second argument says that the directory is shared. The append then
    // fails, passes that reason on behind "state not kept: " and creates no file.
    ScratchDir shared_dir;
    FailReason shared;
    fail_reason_format(&shared, "%s", "DIR: is writable by group or others");
    EXPECT_FALSE(state_append(shared_dir.path().string().c_str(), &shared, entry, &why));
    EXPECT_STREQ(why.text, "state not kept: DIR: is writable by group or others");
    EXPECT_FALSE(file_exists(shared_dir.file(kStateFileName).c_str()));
}

// A held submission's reason is its findings' codes, fixed words of the
// gateway, never the visitor's.
TEST(StateFile, AHoldNamesItsFindings) {
    StateEntry entry{at(0), "/spool/Tovanel1.txt", SubmissionState::Held, StateReason::Bot, 1,
                     0,     "pow-missing,too-fast"};
    char line[kStateLineCapacity];
    ASSERT_GT(state_format_line(entry, line, sizeof line), 0u);
    EXPECT_STREQ(line, "2026-03-07T09:09:05+0000\tTovanel1.txt\theld\tpow-missing,too-fast\trecipients=1\tfiles=0\n");
    // The findings stay set in the entry, yet the line now says "released": the codes take the
    // reason's place only while the submission is held for them.
    entry.state = SubmissionState::Mailed;
    entry.reason = StateReason::Released;
    ASSERT_GT(state_format_line(entry, line, sizeof line), 0u);
    EXPECT_STREQ(line, "2026-03-07T09:09:05+0000\tTovanel1.txt\tmailed\treleased\trecipients=1\tfiles=0\n");
}

}  // namespace
