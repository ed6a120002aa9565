/*
 * Maps how an SMTP session ended to an exit code and one report line. judge_outcome settles the
 * clear cases first: success, a login the server cannot take, then the class of the last reply
 * code. What the reply does not decide is sorted by kind of failure, and there the stage counts,
 * since a session lost after the end of data leaves delivery unknown.
 */
#include "blat/outcome.h"

#include "blat/exit_codes.h"

namespace {

// Prefers the server's words; the library's text stands in when no reply line was kept.
std::string with_reply(const SessionOutcome& o) {
    return o.reply.empty() ? o.error : o.reply;
}

Verdict refused(const SessionOutcome& o, int exit_code, const char* kind) {
    return {exit_code, std::string("not sent: ") + stage_name(o.stage) + " " + kind + ": " + with_reply(o)};
}

// A failure where the server's reply class, when there is one, tells
// temporary from permanent; the library reports many refusals by stage only.
bool is_reply_failure(Failure failure) {
    switch (failure) {
    case Failure::UnexpectedReply:
    case Failure::Refused:
    case Failure::SendFailed:
    case Failure::LoginDenied:
    case Failure::StartTlsFailed:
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
    if (o.failure == Failure::None)
        return {kExitSent, "sent: " + with_reply(o)};

    if (o.failure == Failure::NoAuthOffered)
        return {kExitUnavailable, "not sent: Login is set but the server offers no AUTH"};

    bool after_data = o.stage == Stage::EndOfData;
    // Integer division keeps the first digit: 451 gives 4, 550 gives 5, and 0, for no reply,
    // matches no class below.
    long reply_class = o.reply_code / 100;
    // The library wants exactly 250 there; any 2xx means the server took it.
    if (o.failure == Failure::UnexpectedReply && after_data && reply_class == 2)
        return {kExitSent, "sent: " + with_reply(o)};
    // Asked before the switch, so a 454 to STARTTLS is temporary and a 535 to AUTH reads as
    // refused; the switch sees these failures only with other reply classes.
    if (is_reply_failure(o.failure) && reply_class == 4)
        return refused(o, kExitTemporary, "refused for now");
    if (is_reply_failure(o.failure) && reply_class == 5)
        return refused(o, kExitUnavailable, "refused");

    switch (o.failure) {
    case Failure::StartTlsFailed:
        return {kExitUnavailable, "not sent: the server does not offer STARTTLS, which TLS starttls requires"};
    case Failure::LoginDenied:
        return {kExitUnavailable, "not sent: authentication failed: " + with_reply(o)};
    case Failure::CertificateRejected:
        return {kExitUnavailable, "not sent: the server's certificate was not accepted: " + o.error};
    case Failure::BadLocalSetup:
        return {kExitConfig, "not sent: " + o.error};
    case Failure::TimedOut:
        // The break leads to the unknown outcome at the end: the message was handed over, so a
        // missing reply does not prove that the server dropped it.
        if (after_data)
            break;
        return {kExitTemporary, std::string("not sent: timed out at ") + stage_name(o.stage) + ": " + o.error};
    case Failure::CannotStart:
        return {kExitTemporary, "not sent: " + o.error};
    case Failure::CannotConnect:
        return {kExitTemporary, "not sent: cannot connect: " + o.error};
    case Failure::SendFailed:
    case Failure::ConnectionLost:
        if (after_data)
            break;
        return {kExitTemporary, std::string("not sent: connection lost at ") + stage_name(o.stage) + ": " + o.error};
    // Also takes an UnexpectedReply that is neither 4xx nor 5xx, such as a 250 to DATA.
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
