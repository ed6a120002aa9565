/*
 * Checks the record file that keeps one submission: its name, its date line, its content and what
 * happens when a name is taken, space runs short or the directory is missing. The first two tests
 * only compare text; the others work on disk through a fixture with a fixed time, so that records
 * made in one directory compete for the same name. A record is named, created, written and then
 * closed or discarded, and its content is read back only after the close.
 */
#include "record/message_file.h"

#include <string>

#include <gtest/gtest.h>

#include "test_files.h"

namespace {

// The name holds day, month and year less 1900, then the time: 5 March 1996 at 09:04:07 gives
// 050396-090407. For 2000 the year part is 100, so the name grows by a digit. The separator is
// added whatever the directory ends in, even when it is empty.
TEST(MessageName, JoinsTheDirectoryAsGivenWithTheYearCountedFrom1900) {
    struct Case {
        const char* name;
        const char* dir;
        RequestTime time;
        const char* want_file;
    } cases[] = {
        {"1996", "C:\\TEMP", {1996, 3, 5, 2, 9, 4, 7}, "Tovanel050396-090407.txt"},
        {"2000 has three year digits", "/tmp", {2000, 3, 5, 0, 9, 4, 7}, "Tovanel0503100-090407.txt"},
        {"separator at the end stays", "/tmp/", {2026, 12, 31, 4, 23, 59, 58}, "Tovanel3112126-235958.txt"},
        {"empty dir", "", {1999, 1, 1, 5, 0, 0, 0}, "Tovanel010199-000000.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessageFile file;
        message_build_name(&file, c.dir, c.time);
        EXPECT_EQ(std::string(file.name), std::string(c.dir) + kPathSeparator + c.want_file);
    }
}

// The weekday is printed from its own field, 0 for Sunday up to 6 for Saturday, and not worked out
// from the date.
TEST(DateText, SpellsOutWeekdayAndMonthWithTwoDigitDayAndHour) {
    struct Case {
        RequestTime time;
        const char* want;
    } cases[] = {
        {{1995, 8, 11, 5, 13, 10, 12}, "Friday, August 11, 1995 13:10:12"},
        {{2026, 1, 1, 4, 9, 5, 0}, "Thursday, January 01, 2026 09:05:00"},
        {{2000, 12, 31, 0, 0, 0, 0}, "Sunday, December 31, 2000 00:00:00"},
        {{2024, 2, 29, 6, 23, 59, 59}, "Saturday, February 29, 2024 23:59:59"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        char text[256];
        format_date_text(c.time, text, sizeof text);
        EXPECT_STREQ(text, c.want);
    }
}

class MessageFileTest : public ::testing::Test {
  protected:
    // The outcome of message_create is not returned, so a caller asks message_in_error before it
    // counts on the file.
    MessageFile create(int max_suffix = kMaxMessageSuffix) {
        MessageFile file;
        message_build_name(&file, dir_name.c_str(), kTime);
        message_create(&file, nullptr, max_suffix);
        return file;
    }

    ScratchDir dir;
    // Has to stay below dir, which its initializer reads, as members are set up in the order of
    // their declaration. It is not const because a test points it at a directory that does not
    // exist.
    std::string dir_name = dir.path().string();
    const RequestTime kTime{1995, 8, 11, 5, 13, 10, 12};
};

// A pair ends in a space before its line end, and a line feed inside the raw input comes out as CR
// LF like the others.
TEST_F(MessageFileTest, WritesSentLinePairsAndInputLineInTextMode) {
    MessageFile file = create();
    ASSERT_FALSE(message_in_error(&file));
    message_write_sent(&file, kTime);
    message_record_pair(&file, "mailto", "a");
    message_record_raw(&file, "line1\nline2");
    message_close(&file);
    EXPECT_FALSE(message_in_error(&file));
    EXPECT_EQ(read_file(file.name),
              "Sent: Friday, August 11, 1995 13:10:12\r\nmailto = a \r\nInput = line1\r\nline2\r\n");
}

// A floor no file system keeps: the first measure, after a MiB, finds the
// record short, as one written beside others that filled the disk would.
TEST_F(MessageFileTest, ARecordThatReachesItsFloorTakesNoMoreOfTheVisitorsPairs) {
    MessageFile file = create();
    message_watch_floor(&file, SpaceFloor{UINT64_MAX / 4, 0, dir_name.c_str()});
    std::string value(1000, 'v');
    size_t pairs = 0;
    // The bound of 2000 pairs, about two MiB, ends the loop if the floor is never noticed. A pair
    // counts 1006 bytes, so the first measure is due at pair 1043.
    while (file.short_of_space == FloorCheck::Above && pairs < 2000) {
        message_record_visitor_pair(&file, "f", value.c_str(), false, false);
        ++pairs;
    }
    EXPECT_EQ(file.short_of_space, FloorCheck::ShortOfBytes);
    // "f = ", the value and " " with a line end, as the record counts them.
    EXPECT_LE(pairs * (value.size() + 6), kFloorCheckBytes + value.size() + 6) << "measured once a MiB";
    // From here on a visitor's pair is dropped without a trace, while message_record_pair still
    // writes.
    message_record_visitor_pair(&file, "after", "x", false, false);
    message_record_pair(&file, "Tovanel-Cut", "kept 1 of 2 bytes");
    message_close(&file);
    std::string record = read_file(file.name);
    EXPECT_EQ(record.find("after = "), std::string::npos);
    EXPECT_NE(record.find("\r\nTovanel-Cut = kept 1 of 2 bytes \r\n"), std::string::npos) << "the gateway's own line";
}

TEST_F(MessageFileTest, ATakenNameIsNeverTouchedAndTheNextFreeOneIsUsed) {
    MessageFile first = create();
    std::string taken = first.name;
    message_write_sent(&first, kTime);
    message_close(&first);
    std::string before = read_file(taken);

    // Dropping four characters takes off ".txt". With the bare name and -1 both there, the next
    // record has to pass over two files.
    write_file(taken.substr(0, taken.size() - 4) + "-1.txt", "planted");
    MessageFile second = create();
    ASSERT_FALSE(message_in_error(&second));
    EXPECT_EQ(std::string(second.name), taken.substr(0, taken.size() - 4) + "-2.txt");
    message_record_pair(&second, "x", "y");
    message_close(&second);
    EXPECT_EQ(read_file(taken), before);
    EXPECT_EQ(read_file(taken.substr(0, taken.size() - 4) + "-1.txt"), "planted");
    EXPECT_EQ(read_file(second.name), "x = y \r\n");
}

TEST_F(MessageFileTest, ABurstOfOneSecondTakesTheSuffixesInTurnUntilTheyRunOut) {
    // A last suffix that is no power of two, as the program's is not, with a
    // hundred files to plant instead of ten thousand.
    const int kMaxSuffix = 100;
    struct Case {
        const char* name;
        int taken_suffixes;  // -1 up to this one are there beside the bare name
        int want_suffix;     // 0: every name is taken, the error path
    } cases[] = {
        {"only the bare name", 0, 1},   {"a power of two", 64, 65}, {"between powers of two", 70, 71},
        {"the last one left", 99, 100}, {"none left", 100, 0},
    };
    std::string bare = dir_name + kPathSeparator + "Tovanel110895-131012.txt";
    std::string stem = bare.substr(0, bare.size() - 4);
    write_file(bare, "");
    // Carried from case to case, so the cases must stand in rising order of taken_suffixes: the
    // second plants 1 to 64, the third only 65 to 70.
    int planted = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (; planted < c.taken_suffixes; ++planted)
            write_file(stem + "-" + std::to_string(planted + 1) + ".txt", "");
        MessageFile file = create(kMaxSuffix);
        if (c.want_suffix == 0) {
            EXPECT_TRUE(message_in_error(&file));
            continue;
        }
        ASSERT_FALSE(message_in_error(&file));
        EXPECT_EQ(std::string(file.name), stem + "-" + std::to_string(c.want_suffix) + ".txt");
        // Frees the suffix just taken. Otherwise the file would stay behind as a name that planted
        // does not count.
        message_discard(&file);
    }
}

TEST_F(MessageFileTest, DiscardLeavesNothing) {
    MessageFile file = create();
    message_write_sent(&file, kTime);
    message_discard(&file);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// The path is changed before create reads it. Writing to a record in error must be harmless, and
// the flush has to report the failure.
TEST_F(MessageFileTest, MissingDirectorySetsTheErrorState) {
    dir_name += "/missing";
    MessageFile file = create();
    EXPECT_TRUE(message_in_error(&file));
    message_write_sent(&file, kTime);
    EXPECT_FALSE(message_flush(&file));
}

}  // namespace
