/*
 * Runs libcurl result codes through failure_of and compares each answer with the Failure kind in a
 * table. Several codes may share a kind: a denied login and an authentication error both count as
 * LoginDenied, and four causes on the sender's own side count as BadLocalSetup. The kind is half
 * the story, since judge_outcome turns it into an exit code together with the stage and the reply.
 */
#include <gtest/gtest.h>

#include <curl/curl.h>

#include "blat/smtp_session.h"

namespace {

// The verdict hangs on these kinds: a code in the wrong kind turns a
// temporary failure into a permanent one or an unknown outcome into "sent".
TEST(BlatFailureKinds, EachLibraryCodeHasItsKind) {
    struct Case {
        const char* name;
        CURLcode code;
        Failure want;
    } cases[] = {
        {"ok", CURLE_OK, Failure::None},
        {"weird reply", CURLE_WEIRD_SERVER_REPLY, Failure::UnexpectedReply},
        {"access denied", CURLE_REMOTE_ACCESS_DENIED, Failure::Refused},
        {"send error", CURLE_SEND_ERROR, Failure::SendFailed},
        {"login denied", CURLE_LOGIN_DENIED, Failure::LoginDenied},
        {"auth error", CURLE_AUTH_ERROR, Failure::LoginDenied},
        {"STARTTLS failed", CURLE_USE_SSL_FAILED, Failure::StartTlsFailed},
        {"certificate", CURLE_PEER_FAILED_VERIFICATION, Failure::CertificateRejected},
        {"CA file", CURLE_SSL_CACERT_BADFILE, Failure::BadLocalSetup},
        {"client certificate", CURLE_SSL_CERTPROBLEM, Failure::BadLocalSetup},
        {"URL", CURLE_URL_MALFORMAT, Failure::BadLocalSetup},
        {"protocol", CURLE_UNSUPPORTED_PROTOCOL, Failure::BadLocalSetup},
        {"timeout", CURLE_OPERATION_TIMEDOUT, Failure::TimedOut},
        {"refused connection", CURLE_COULDNT_CONNECT, Failure::CannotConnect},
        {"unknown name", CURLE_COULDNT_RESOLVE_HOST, Failure::CannotConnect},
        {"receive error", CURLE_RECV_ERROR, Failure::ConnectionLost},
        {"nothing came", CURLE_GOT_NOTHING, Failure::ConnectionLost},
        {"TLS handshake", CURLE_SSL_CONNECT_ERROR, Failure::Other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The casts make a mismatch print as two integers, and SCOPED_TRACE adds the row's name to
        // tell which code went astray.
        EXPECT_EQ(static_cast<int>(failure_of(c.code)), static_cast<int>(c.want));
    }
}

}  // namespace
