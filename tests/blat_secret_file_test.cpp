#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "blat/secret_file.h"
#include "test_files.h"

namespace {

class SecretFile : public ::testing::Test {
  protected:
    ScratchDir dir;
    std::string write(const std::string& bytes, mode_t mode) {
        std::string path = dir.file("password");
        write_file(path, bytes);
        chmod(path.c_str(), mode);
        return path;
    }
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
        std::string secret, err;
        EXPECT_TRUE(read_secret_file(write(c.bytes, 0600), &secret, &err)) << err;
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
        std::string secret, err;
        EXPECT_EQ(read_secret_file(write("pw\n", c.mode), &secret, &err), c.ok) << err;
        if (!c.ok) {
            EXPECT_TRUE(secret.empty());
            EXPECT_NE(err.find("readable by group or others"), std::string::npos) << err;
        }
    }
}

TEST_F(SecretFile, MissingEmptyOrNotAFile) {
    std::string secret, err;
    EXPECT_FALSE(read_secret_file(dir.file("absent"), &secret, &err));
    EXPECT_NE(err.find("absent"), std::string::npos) << err;
    EXPECT_FALSE(read_secret_file(write("\n", 0600), &secret, &err));
    EXPECT_NE(err.find("empty"), std::string::npos) << err;
    EXPECT_FALSE(read_secret_file(dir.path().string(), &secret, &err));
}

TEST_F(SecretFile, RefusedWhenItBelongsToAnotherUser) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the file away";
    std::string path = write("pw\n", 0600);
    ASSERT_EQ(chown(path.c_str(), 12345, 12345), 0);
    std::string secret, err;
    EXPECT_FALSE(read_secret_file(path, &secret, &err));
    EXPECT_NE(err.find("another user"), std::string::npos) << err;
}

}  // namespace
