/*
 * Checks which files read_secret_file accepts as the source of a secret and what it says when it
 * refuses one. The fixture makes real files with exact bytes and modes in a scratch directory, and
 * the tests pass their paths to the reader. A success gives the first line without its line end.
 * The refusal tests also look for a phrase in the error text, so that a file turned down for the
 * wrong reason does not count as a pass.
 */
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "blat/input_files.h"
#include "test_files.h"

namespace {

class SecretFile : public ::testing::Test {
  protected:
    // Makes a new file holding `bytes` with exactly `mode`, and checks both:
    // a fixture that silently kept other bytes or another mode would let a
    // refusal pass by accident.
    void make_file(const std::string& bytes, mode_t mode, std::string* path) {
        *path = dir.file("password-" + std::to_string(++files_made));
        // O_EXCL makes the open fail if the name is already taken, so the bytes and the mode
        // always belong to a new file.
        int fd = open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << *path << ": " << std::strerror(errno);
        ssize_t written = write(fd, bytes.data(), bytes.size());
        // The umask can narrow the mode given to open, but not the one given to fchmod. The write
        // comes first and goes through the open descriptor, so modes such as 0400 and 0402 do not
        // get in its way.
        int changed = fchmod(fd, mode);
        // The results of write and fchmod are checked only after the close, because a failed
        // ASSERT returns at once and would leave the descriptor open.
        ASSERT_EQ(close(fd), 0);
        ASSERT_EQ(written, static_cast<ssize_t>(bytes.size()));
        ASSERT_EQ(changed, 0) << std::strerror(errno);
        struct stat info;
        ASSERT_EQ(stat(path->c_str(), &info), 0);
        ASSERT_TRUE(S_ISREG(info.st_mode));
        ASSERT_EQ(info.st_mode & 07777, mode) << "got mode " << std::oct << (info.st_mode & 07777);
        ASSERT_EQ(info.st_size, static_cast<off_t>(bytes.size()));
    }

    ScratchDir dir;
    int files_made = 0;
};

TEST_F(SecretFile, FirstLineOfAPrivateFile) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string want;
    } cases[] = {
        {"one line", "s3cret\n", "s3cret"},
        {"CR LF", "s3cret\r\nsecond line", "s3cret"},
        {"no line end", "pa ss", "pa ss"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path;
        // A failed ASSERT inside make_file returns from make_file alone. This wrapper ends the
        // test as well, before it reads a file that was not set up.
        ASSERT_NO_FATAL_FAILURE(make_file(c.bytes, 0600, &path));
        std::string secret, err;
        EXPECT_TRUE(read_secret_file(path, &secret, &err)) << err;
        EXPECT_EQ(secret, c.want);
    }
}

TEST_F(SecretFile, RefusedWhenOthersMayReadIt) {
    struct Case {
        const char* name;
        mode_t mode;
        bool ok;
    } cases[] = {
        {"owner only", 0600, true},
        {"owner read-only", 0400, true},
        {"group may read", 0640, false},
        {"anyone may read", 0604, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path;
        ASSERT_NO_FATAL_FAILURE(make_file("pw\n", c.mode, &path));
        std::string secret, err;
        EXPECT_EQ(read_secret_file(path, &secret, &err), c.ok) << err;
        if (c.ok) {
            EXPECT_EQ(secret, "pw");
        } else {
            EXPECT_TRUE(secret.empty());
            EXPECT_NE(err.find("readable by group or others"), std::string::npos) << err;
        }
    }
}

// These modes give group and others no read bit, so the complaint about writing cannot be mixed up
// with the one about reading.
TEST_F(SecretFile, RefusedWhenOthersMayWriteIt) {
    struct Case {
        const char* name;
        mode_t mode;
    } cases[] = {
        {"group may write", 0620},
        {"anyone may write", 0602},
        {"anyone may write, owner read-only", 0402},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path;
        ASSERT_NO_FATAL_FAILURE(make_file("pw\n", c.mode, &path));
        std::string secret, err;
        EXPECT_FALSE(read_secret_file(path, &secret, &err));
        EXPECT_TRUE(secret.empty());
        EXPECT_NE(err.find("writable by group or others"), std::string::npos) << err;
    }
}

TEST_F(SecretFile, NeitherAFifoNorALink) {
    // A FIFO would block an ordinary open until a writer came, for ever.
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    std::string secret, err;
    EXPECT_FALSE(read_secret_file(fifo, &secret, &err));
    EXPECT_NE(err.find("not a regular file"), std::string::npos) << err;

    std::string target;
    ASSERT_NO_FATAL_FAILURE(make_file("pw\n", 0600, &target));
    // This read must succeed: it shows that the target itself is acceptable, and it leaves "pw" in
    // secret. The empty check after the link is refused therefore proves that a refusal clears an
    // old value.
    ASSERT_TRUE(read_secret_file(target, &secret, &err)) << err;
    std::string link = dir.file("link");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << std::strerror(errno);
    EXPECT_FALSE(read_secret_file(link, &secret, &err));
    EXPECT_TRUE(secret.empty());
    EXPECT_NE(err.find("symbolic link"), std::string::npos) << err;
}

TEST_F(SecretFile, MissingEmptyOrNotAFile) {
    std::string secret, err;
    EXPECT_FALSE(read_secret_file(dir.file("absent"), &secret, &err));
    EXPECT_NE(err.find("absent"), std::string::npos) << err;
    std::string empty;
    // The file holds one byte, so it is the first line that is empty here, not the file.
    ASSERT_NO_FATAL_FAILURE(make_file("\n", 0600, &empty));
    EXPECT_FALSE(read_secret_file(empty, &secret, &err));
    EXPECT_NE(err.find("empty"), std::string::npos) << err;
    EXPECT_FALSE(read_secret_file(dir.path().string(), &secret, &err));
    EXPECT_NE(err.find("not a regular file"), std::string::npos) << err;
}

TEST_F(SecretFile, RefusedWhenItBelongsToAnotherUser) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the file away";
    std::string path;
    ASSERT_NO_FATAL_FAILURE(make_file("pw\n", 0600, &path));
    // Root can open the file whoever owns it, and the mode stays 0600, so only a check of the
    // owner can refuse it.
    ASSERT_EQ(chown(path.c_str(), 12345, 12345), 0);
    std::string secret, err;
    EXPECT_FALSE(read_secret_file(path, &secret, &err));
    EXPECT_NE(err.find("another user"), std::string::npos) << err;
}

}  // namespace
