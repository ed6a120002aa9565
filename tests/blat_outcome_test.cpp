/*
 * Hands judge_outcome sessions filled in by hand and checks the Verdict it returns, an exit code
 * and a line of text. The code depends on the failure kind, the reply code and the stage together,
 * so the table varies all three. The second test checks the wording of the line, which quotes the
 * server's reply.
 */
#include <string>

#include <gtest/gtest.h>

#include "blat/outcome.h"

namespace {

// A 4xx reply ends in 75 and a 5xx reply in 69, whatever the stage in these rows. Without such a
// reply the stage decides: a connection lost at RCPT TO gives 75, as no message went out, but the
// same loss at the end of data gives 76, because the server may already have taken the message. A
// 2xx reply counts as delivery only at the end of data, so 251 gives 0 there and 76 at RCPT TO.
TEST(BlatOutcome, ExitCodesTellTemporaryFromPermanent) {
    struct Case {
        const char* name;
        Failure failure;
        // Rows in which no usable reply came carry 0 here.
        long reply_code;
        Stage stage;
        int want;
    } cases[] = {
        {"sent", Failure::None, 250, Stage::EndOfData, 0},
        {"end of data answered 251", Failure::UnexpectedReply, 251, Stage::EndOfData, 0},
        {"251 before the end of data is no delivery", Failure::UnexpectedReply, 251, Stage::RcptTo, 76},
        {"2xx to DATA is no delivery", Failure::UnexpectedReply, 250, Stage::Data, 76},
        {"RCPT 450", Failure::SendFailed, 450, Stage::RcptTo, 75},
        {"RCPT 550", Failure::SendFailed, 550, Stage::RcptTo, 69},
        {"MAIL 421", Failure::SendFailed, 421, Stage::MailFrom, 75},
        {"MAIL 530 wants AUTH", Failure::SendFailed, 530, Stage::MailFrom, 69},
        {"end of data 452", Failure::UnexpectedReply, 452, Stage::EndOfData, 75},
        {"end of data 554", Failure::UnexpectedReply, 554, Stage::EndOfData, 69},
        {"greeting 554", Failure::UnexpectedReply, 554, Stage::Greeting, 69},
        {"greeting 421", Failure::UnexpectedReply, 421, Stage::Greeting, 75},
        {"AUTH 535", Failure::LoginDenied, 535, Stage::Auth, 69},
        {"AUTH 454", Failure::LoginDenied, 454, Stage::Auth, 75},
        {"STARTTLS not offered", Failure::StartTlsFailed, 250, Stage::Hello, 69},
        {"STARTTLS 454", Failure::StartTlsFailed, 454, Stage::StartTls, 75},
        {"login set, no AUTH offered", Failure::NoAuthOffered, 250, Stage::Hello, 69},
        {"certificate refused", Failure::CertificateRejected, 0, Stage::Connect, 69},
        {"CA file unreadable", Failure::BadLocalSetup, 0, Stage::Connect, 78},
        {"refused connection", Failure::CannotConnect, 0, Stage::Connect, 75},
        {"silent server", Failure::TimedOut, 0, Stage::Greeting, 75},
        {"timeout at RCPT", Failure::TimedOut, 250, Stage::RcptTo, 75},
        {"timeout after the data", Failure::TimedOut, 354, Stage::EndOfData, 76},
        {"dropped before the data", Failure::ConnectionLost, 250, Stage::RcptTo, 75},
        {"dropped after the data", Failure::ConnectionLost, 354, Stage::EndOfData, 76},
        {"garbage reply", Failure::UnexpectedReply, 0, Stage::Greeting, 76},
        {"TLS handshake failed", Failure::Other, 0, Stage::Connect, 76},
        {"library cannot start", Failure::CannotStart, 0, Stage::Connect, 75},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionOutcome o;
        o.failure = c.failure;
        o.reply_code = c.reply_code;
        o.stage = c.stage;
        // Both texts are set in every row, so the line has something to quote whichever of them
        // the verdict draws on.
        o.reply = std::to_string(c.reply_code) + " words";
        o.error = "library words";
        Verdict v = judge_outcome(o);
        EXPECT_EQ(v.exit_code, c.want) << v.line;
        EXPECT_FALSE(v.line.empty());
    }
}

// One SessionOutcome is changed step by step, and reply_code stays 550 throughout. The later lines
// therefore have to follow the failure kind, the stage and the reply text.
TEST(BlatOutcome, TheLineNamesTheStageAndTheServersWords) {
    SessionOutcome o;
    o.failure = Failure::SendFailed;
    o.reply_code = 550;
    o.stage = Stage::RcptTo;
    o.reply = "550 5.1.1 no such user";
    EXPECT_EQ(judge_outcome(o).line, "not sent: RCPT TO refused: 550 5.1.1 no such user");
    o.failure = Failure::ConnectionLost;
    o.stage = Stage::EndOfData;
    o.reply = "354 go ahead";
    // Only the key phrase is compared: at this stage neither "sent" nor "not sent" would be true.
    EXPECT_NE(judge_outcome(o).line.find("outcome unknown"), std::string::npos);
    o.failure = Failure::None;
    o.reply = "250 2.0.0 queued as 17";
    EXPECT_EQ(judge_outcome(o).line, "sent: 250 2.0.0 queued as 17");
}

}  // namespace
