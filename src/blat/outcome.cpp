#include "blat/outcome.h"

#include <curl/curl.h>

#include "blat/exit_codes.h"

namespace {

std::string with_reply(const SessionOutcome& o) {
    return o.reply.empty() ? o.error : o.reply;
}

Verdict refused(const SessionOutcome& o, int exit_code, const char* kind) {
    return {exit_code, std::string("not sent: ") + stage_name(o.stage) + " " + kind + ": " + with_reply(o)};
}

// A failure where the server's reply class, when there is one, tells
// temporary from permanent; the library reports many refusals by stage only.
bool is_reply_failure(int code) {
    switch (code) {
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_REMOTE_ACCESS_DENIED:
    case CURLE_SEND_ERROR:
    case CURLE_LOGIN_DENIED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_AUTH_ERROR:
        return true;
    default:
        return false;
    }
}

}  // namespace

const char* stage_name(Stage stage) {
    switch (stage) {
    case Stage::Connect:
        return "connect";
    case Stage::Greeting:
        return "greeting";
    case Stage::Hello:
        return "EHLO";
    case Stage::StartTls:
        return "STARTTLS";
    case Stage::Auth:
        return "AUTH";
    case Stage::MailFrom:
        return "MAIL FROM";
    case Stage::RcptTo:
        return "RCPT TO";
    case Stage::Data:
        return "DATA";
    case Stage::EndOfData:
        break;
    }
    return "end of data";
}

Verdict judge_outcome(const SessionOutcome& o) {
    if (o.curl_code == CURLE_OK)
        return {kExitSent, "sent: " + with_reply(o)};

    bool after_data = o.stage == Stage::EndOfData;
    long reply_class = o.reply_code / 100;
    // The library wants exactly 250 there; any 2xx means the server took it.
    if (o.curl_code == CURLE_WEIRD_SERVER_REPLY && after_data && reply_class == 2)
        return {kExitSent, "sent: " + with_reply(o)};
    if (is_reply_failure(o.curl_code) && reply_class == 4)
        return refused(o, kExitTemporary, "refused for now");
    if (is_reply_failure(o.curl_code) && reply_class == 5)
        return refused(o, kExitUnavailable, "refused");

    switch (o.curl_code) {
    case CURLE_USE_SSL_FAILED:
        return {kExitUnavailable, "not sent: the server does not offer STARTTLS, which TLS starttls requires"};
    case CURLE_LOGIN_DENIED:
    case CURLE_AUTH_ERROR:
        return {kExitUnavailable, "not sent: authentication failed: " + with_reply(o)};
    case CURLE_PEER_FAILED_VERIFICATION:
        return {kExitUnavailable, "not sent: the server's certificate was not accepted: " + o.error};
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return {kExitConfig, "not sent: " + o.error};
    case CURLE_OPERATION_TIMEDOUT:
        if (after_data)
            break;
        return {kExitTemporary, std::string("not sent: timed out at ") + stage_name(o.stage) + ": " + o.error};
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
        return {kExitTemporary, "not sent: cannot connect: " + o.error};
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
        if (after_data)
            break;
        return {kExitTemporary, std::string("not sent: connection lost at ") + stage_name(o.stage) + ": " + o.error};
    default:
        if (after_data)
            break;
        return {kExitProtocol, std::string("not sent: protocol failure at ") + stage_name(o.stage) + ": " +
                                   with_reply(o) + (o.reply.empty() ? "" : " (" + o.error + ")")};
    }
    return {kExitProtocol,
            "outcome unknown: the session failed after the end of data, before the server's "
            "reply (" +
                o.error + "); the mail may or may not have been delivered"};
}
