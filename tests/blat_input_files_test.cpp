/*
 * Exercises read_regular_file against real files, links and special files in a scratch directory.
 * The fixture makes the directory and checks each file it writes, so that a failed expectation
 * points at the reader and not at the setup. Between them the tests pin the size limit, the
 * refusal of what is not a regular file, the two link policies and the wording of the error.
 */
#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "blat/input_files.h"
#include "test_files.h"

namespace {

class InputFile : public ::testing::Test {
  protected:
    // A new regular file holding exactly `bytes`, checked.
    void make_file(const std::string& name, const std::string& bytes, std::string* path) {
        *path = dir.file(name);
        write_file(*path, bytes);
        struct stat info;
        // lstat does not follow links, so a symbolic link left under this name would fail the
        // S_ISREG check below.
        ASSERT_EQ(lstat(path->c_str(), &info), 0) << *path << ": " << std::strerror(errno);
        ASSERT_TRUE(S_ISREG(info.st_mode));
        ASSERT_EQ(read_file(*path), bytes);
    }

    ScratchDir dir;
};

TEST_F(InputFile, TheWholeFileUpToTheLimit) {
    std::string every_byte;
    // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
    // loop.
    for (int i = 0; i < 256; ++i)
        every_byte += static_cast<char>(i);
    struct Case {
        const char* name;
        std::string bytes;
        size_t limit;
        bool ok;
    } cases[] = {
        {"empty", "", 10, true},
        {"every byte value", every_byte, 256, true},
        {"exactly the limit", "0123456789", 10, true},
        {"one byte over", "0123456789a", 10, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path;
        // An ASSERT inside make_file returns only from make_file; this wrapper makes its failure
        // end the test as well. The counter gives each row a file of its own.
        ASSERT_NO_FATAL_FAILURE(make_file("file-" + std::to_string(++n), c.bytes, &path));
        // The old content shows that a read replaces the buffer instead of appending to it, and
        // that a refusal empties it.
        std::string bytes = "left over", err;
        EXPECT_EQ(read_regular_file(path, c.limit, Links::Refuse, &bytes, &err), c.ok) << err;
        if (c.ok) {
            EXPECT_EQ(bytes, c.bytes);
        } else {
            EXPECT_TRUE(bytes.empty());
            EXPECT_NE(err.find("larger than 10 bytes"), std::string::npos) << err;
        }
    }
}

// The reader has to look at the kind of file without blocking. Nobody writes to the FIFO, so an
// ordinary blocking open for reading would hang the test here.
TEST_F(InputFile, OnlyARegularFileWithoutWaiting) {
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    struct Case {
        const char* name;
        std::string path;
        const char* want;
    } cases[] = {
        {"missing", dir.file("absent"), "No such file"},
        {"a FIFO, which a blocking open would wait on for ever", fifo, "not a regular file"},
        {"a directory", dir.path().string(), "not a regular file"},
        {"a device", "/dev/null", "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The link policy must not change the answer for a path that is no link.
        for (Links links : {Links::Follow, Links::Refuse}) {
            std::string bytes, err;
            EXPECT_FALSE(read_regular_file(c.path, 1024, links, &bytes, &err));
            // The 2 counts the colon and the space after the path.
            EXPECT_EQ(err.compare(0, c.path.size() + 2, c.path + ": "), 0) << "the reason names the file: " << err;
            EXPECT_NE(err.find(c.want), std::string::npos) << err;
        }
    }
}

TEST_F(InputFile, LinksFollowedOnlyWhenAllowed) {
    std::string target;
    ASSERT_NO_FATAL_FAILURE(make_file("target", "roots\n", &target));
    std::string link = dir.file("link");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << std::strerror(errno);
    std::string bytes, err;
    ASSERT_TRUE(read_regular_file(link, 1024, Links::Follow, &bytes, &err)) << err;
    EXPECT_EQ(bytes, "roots\n");
    // bytes still holds the content from the read above, so finding it empty afterwards proves
    // that the refusal cleared it.
    EXPECT_FALSE(read_regular_file(link, 1024, Links::Refuse, &bytes, &err));
    EXPECT_TRUE(bytes.empty());
    EXPECT_NE(err.find("symbolic link"), std::string::npos) << err;
}

TEST_F(InputFile, ControlBytesInThePathAreShownAsQuestionMarks) {
    std::string bytes, err;
    // No such file is made: the open fails, and the error quotes the path, whose line feed must
    // come out as one question mark.
    EXPECT_FALSE(read_regular_file(dir.file("a\nb"), 1024, Links::Follow, &bytes, &err));
    EXPECT_EQ(err.find('\n'), std::string::npos) << err;
    EXPECT_NE(err.find("a?b"), std::string::npos) << err;
}

}  // namespace
