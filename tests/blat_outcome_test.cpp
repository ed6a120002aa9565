#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>

#include "blat/outcome.h"
#include "blat/secret_file.h"
#include "test_files.h"

namespace {

TEST(BlatOutcome, ExitCodesTellTemporaryFromPermanent) {
    struct Case {
        const char* name;
        int curl_code;
        long reply_code;
        Stage stage;
        int want;
    } cases[] = {
        {"sent", CURLE_OK, 250, Stage::EndOfData, 0},
        {"end of data answered 251", CURLE_WEIRD_SERVER_REPLY, 251, Stage::EndOfData, 0},
        {"RCPT 450", CURLE_SEND_ERROR, 450, Stage::RcptTo, 75},
        {"RCPT 550", CURLE_SEND_ERROR, 550, Stage::RcptTo, 69},
        {"MAIL 421", CURLE_SEND_ERROR, 421, Stage::MailFrom, 75},
        {"MAIL 530 wants AUTH", CURLE_SEND_ERROR, 530, Stage::MailFrom, 69},
        {"end of data 452", CURLE_WEIRD_SERVER_REPLY, 452, Stage::EndOfData, 75},
        {"end of data 554", CURLE_WEIRD_SERVER_REPLY, 554, Stage::EndOfData, 69},
        {"greeting 554", CURLE_WEIRD_SERVER_REPLY, 554, Stage::Greeting, 69},
        {"greeting 421", CURLE_WEIRD_SERVER_REPLY, 421, Stage::Greeting, 75},
        {"AUTH 535", CURLE_LOGIN_DENIED, 535, Stage::Auth, 69},
        {"AUTH 454", CURLE_LOGIN_DENIED, 454, Stage::Auth, 75},
        {"STARTTLS not offered", CURLE_USE_SSL_FAILED, 250, Stage::Hello, 69},
        {"STARTTLS 454", CURLE_USE_SSL_FAILED, 454, Stage::StartTls, 75},
        {"certificate refused", CURLE_PEER_FAILED_VERIFICATION, 0, Stage::Connect, 69},
        {"CA file unreadable", CURLE_SSL_CACERT_BADFILE, 0, Stage::Connect, 78},
        {"refused connection", CURLE_COULDNT_CONNECT, 0, Stage::Connect, 75},
        {"silent server", CURLE_OPERATION_TIMEDOUT, 0, Stage::Greeting, 75},
        {"timeout at RCPT", CURLE_OPERATION_TIMEDOUT, 250, Stage::RcptTo, 75},
        {"timeout after the data", CURLE_OPERATION_TIMEDOUT, 354, Stage::EndOfData, 76},
        {"dropped before the data", CURLE_RECV_ERROR, 250, Stage::RcptTo, 75},
        {"dropped after the data", CURLE_RECV_ERROR, 354, Stage::EndOfData, 76},
        {"garbage reply", CURLE_WEIRD_SERVER_REPLY, 0, Stage::Greeting, 76},
        {"TLS handshake failed", CURLE_SSL_CONNECT_ERROR, 0, Stage::Connect, 76},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionOutcome o;
        o.curl_code = c.curl_code;
        o.reply_code = c.reply_code;
        o.stage = c.stage;
        o.reply = std::to_string(c.reply_code) + " words";
        o.error = "library words";
        Verdict v = judge_outcome(o);
        EXPECT_EQ(v.exit_code, c.want) << v.line;
        EXPECT_FALSE(v.line.empty());
    }
}

TEST(BlatOutcome, TheLineNamesTheStageAndTheServersWords) {
    SessionOutcome o;
    o.curl_code = CURLE_SEND_ERROR;
    o.reply_code = 550;
    o.stage = Stage::RcptTo;
    o.reply = "550 5.1.1 no such user";
    EXPECT_EQ(judge_outcome(o).line, "not sent: RCPT TO refused: 550 5.1.1 no such user");
    o.curl_code = CURLE_RECV_ERROR;
    o.stage = Stage::EndOfData;
    o.reply = "354 go ahead";
    EXPECT_NE(judge_outcome(o).line.find("outcome unknown"), std::string::npos);
    o.curl_code = CURLE_OK;
    o.reply = "250 2.0.0 queued as 17";
    EXPECT_EQ(judge_outcome(o).line, "sent: 250 2.0.0 queued as 17");
}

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
