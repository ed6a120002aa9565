#include "blat/smtp_session.h"

#include <cstring>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

#include "blat/host_facts.h"
#include "common/strings.h"

namespace {

const size_t kMaxSockets = 8;

struct Transfer {
    const std::string* message;
    size_t offset = 0;
    Stage stage = Stage::Connect;
    bool quitting = false;
    long reply_code = 0;
    std::string reply;

    // What AUTH needs: a login, and the server's word that it offers AUTH
    // in the EHLO reply that counts (with STARTTLS, the one inside TLS).
    bool login_set = false;
    bool starttls_pending = false;
    bool auth_offered = false;
    bool cut_for_no_auth = false;
    int sockets[kMaxSockets];
    size_t socket_count = 0;
};

size_t read_message(char* buffer, size_t size, size_t count, void* user) {
    Transfer* t = static_cast<Transfer*>(user);
    size_t left = t->message->size() - t->offset;
    size_t n = size * count < left ? size * count : left;
    std::memcpy(buffer, t->message->data() + t->offset, n);
    t->offset += n;
    if (n == 0)
        t->stage = Stage::EndOfData;
    return n;
}

bool starts_with_word(const char* data, size_t size, const char* word) {
    size_t length = std::strlen(word);
    return size >= length && starts_with_ascii_nocase(data, word, length) &&
           (size == length || data[length] == ' ' || data[length] == '\r' || data[length] == '\n');
}

// Only the command word is looked at: what follows AUTH is a credential and
// must never be kept, let alone printed.
void note_command(Transfer* t, const char* data, size_t size) {
    if (starts_with_word(data, size, "EHLO") || starts_with_word(data, size, "HELO")) {
        t->stage = Stage::Hello;
        t->auth_offered = false;
    } else if (starts_with_word(data, size, "STARTTLS")) {
        t->stage = Stage::StartTls;
        t->starttls_pending = false;
    } else if (starts_with_word(data, size, "AUTH"))
        t->stage = Stage::Auth;
    else if (starts_with_word(data, size, "MAIL"))
        t->stage = Stage::MailFrom;
    else if (starts_with_word(data, size, "RCPT"))
        t->stage = Stage::RcptTo;
    else if (starts_with_word(data, size, "DATA"))
        t->stage = Stage::Data;
    else if (starts_with_word(data, size, "QUIT"))
        t->quitting = true;
}

// The library goes on without AUTH when the server offers none, and sends
// the envelope unauthenticated. Once the EHLO reply that counts has ended
// without AUTH, shut the connection before the library can write MAIL FROM:
// its next write fails and nothing more reaches the server. AUTH counts as
// offered exactly where the library takes it so: "AUTH " in capitals after
// the code of a 2xx line.
void check_auth_offered(Transfer* t, const std::string& line) {
    bool positive = line.size() >= 3 && line[0] == '2' && is_ascii_digit(line[1]) && is_ascii_digit(line[2]);
    if (t->stage != Stage::Hello || !positive)
        return;
    if (line.size() > 4 && line.compare(4, 5, "AUTH ") == 0)
        t->auth_offered = true;
    bool last_line = line.size() == 3 || line[3] == ' ';
    if (!last_line || !t->login_set || t->starttls_pending || t->auth_offered)
        return;
    t->cut_for_no_auth = true;
    for (size_t i = 0; i < t->socket_count; ++i)
        shutdown(t->sockets[i], SHUT_RDWR);
}

// Keeps the last reply line before QUIT: the one that decided the session.
void note_reply(Transfer* t, const char* data, size_t size) {
    if (t->quitting)
        return;
    std::string text(data, size);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    size_t line_start = text.rfind('\n');
    if (line_start != std::string::npos)
        text.erase(0, line_start + 1);
    check_auth_offered(t, text);
    t->reply = shown(text);
    if (text.size() >= 3 && text[0] >= '1' && text[0] <= '5' && text[1] >= '0' && text[1] <= '9' && text[2] >= '0' &&
        text[2] <= '9')
        t->reply_code = (text[0] - '0') * 100 + (text[1] - '0') * 10 + (text[2] - '0');
    if (t->stage == Stage::Connect)
        t->stage = Stage::Greeting;
}

int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    Transfer* t = static_cast<Transfer*>(user);
    if (type == CURLINFO_HEADER_OUT)
        note_command(t, data, size);
    else if (type == CURLINFO_HEADER_IN)
        note_reply(t, data, size);
    return 0;
}

// Every socket the library opens for the session, so that the check above
// can shut them; a socket leaves the list when the library closes it.
int on_socket_open(void* user, curl_socket_t socket, curlsocktype purpose) {
    Transfer* t = static_cast<Transfer*>(user);
    if (purpose == CURLSOCKTYPE_IPCXN && t->socket_count < kMaxSockets)
        t->sockets[t->socket_count++] = socket;
    return CURL_SOCKOPT_OK;
}

int on_socket_close(void* user, curl_socket_t socket) {
    Transfer* t = static_cast<Transfer*>(user);
    for (size_t i = 0; i < t->socket_count; ++i) {
        if (t->sockets[i] == socket) {
            t->sockets[i] = t->sockets[--t->socket_count];
            break;
        }
    }
    return close(socket);
}

// Frees what the session took, the library's global state last.
struct Cleanup {
    CURL* curl = nullptr;
    curl_slist* recipients = nullptr;
    ~Cleanup() {
        curl_slist_free_all(recipients);
        if (curl)
            curl_easy_cleanup(curl);
        curl_global_cleanup();
    }
};

}  // namespace

Failure failure_of(int curl_code) {
    switch (curl_code) {
    case CURLE_OK:
        return Failure::None;
    case CURLE_WEIRD_SERVER_REPLY:
        return Failure::UnexpectedReply;
    case CURLE_REMOTE_ACCESS_DENIED:
        return Failure::Refused;
    case CURLE_SEND_ERROR:
        return Failure::SendFailed;
    case CURLE_LOGIN_DENIED:
    case CURLE_AUTH_ERROR:
        return Failure::LoginDenied;
    case CURLE_USE_SSL_FAILED:
        return Failure::StartTlsFailed;
    case CURLE_PEER_FAILED_VERIFICATION:
        return Failure::CertificateRejected;
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return Failure::BadLocalSetup;
    case CURLE_OPERATION_TIMEDOUT:
        return Failure::TimedOut;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
        return Failure::CannotConnect;
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
        return Failure::ConnectionLost;
    default:
        return Failure::Other;
    }
}

SessionOutcome smtp_send(const Plan& plan, const std::string& password, const std::string& ca_certificates,
                         const std::string& message) {
    SessionOutcome outcome;
    Transfer transfer;
    transfer.message = &message;
    transfer.login_set = !plan.login.empty();
    transfer.starttls_pending = plan.tls == TlsMode::StartTls;
    char error[CURL_ERROR_SIZE] = "";

    // With CURLOPT_NOSIGNAL the library leaves SIGPIPE alone; a write to a
    // connection that the server or the AUTH check closed must fail, not
    // end the mailer.
    signal(SIGPIPE, SIG_IGN);
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        outcome.failure = Failure::CannotStart;
        outcome.error = "cannot start libcurl";
        return outcome;
    }
    Cleanup c;
    c.curl = curl_easy_init();
    if (!c.curl) {
        outcome.failure = Failure::CannotStart;
        outcome.error = "cannot start libcurl";
        return outcome;
    }
    for (const std::string& r : plan.recipients) {
        curl_slist* grown = curl_slist_append(c.recipients, ("<" + r + ">").c_str());
        if (!grown) {
            outcome.failure = Failure::CannotStart;
            outcome.error = "out of memory";
            return outcome;
        }
        c.recipients = grown;
    }

    // The URL's path is the name given in EHLO.
    std::string url = std::string(plan.tls == TlsMode::Smtps ? "smtps://" : "smtp://") + plan.host + ":" +
                      std::to_string(plan.port) + "/" + host_name();
    std::string from = "<" + plan.sender + ">";

    CURL* h = c.curl;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    // A proxy named in the web server's environment must not carry the mail.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, c.recipients);
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, read_message);
    curl_easy_setopt(h, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, plan.timeout_seconds);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, plan.response_timeout_seconds);
    curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, plan.response_timeout_seconds);
    curl_easy_setopt(h, CURLOPT_USE_SSL, plan.tls == TlsMode::StartTls ? CURLUSESSL_ALL : CURLUSESSL_NONE);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // The bundle file gives way to the administrator's roots; the system's
    // certificate directory stays in use beside it. Without them the
    // directory alone is used: it holds the same roots as the bundle, and
    // looking up the one that signed the server's chain there takes a
    // fraction of the time that parsing the whole bundle takes
    // (docs/performance.md).
    curl_blob roots{const_cast<char*>(ca_certificates.data()), ca_certificates.size(), CURL_BLOB_COPY};
    if (!ca_certificates.empty())
        curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &roots);
    else
        curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    if (!plan.login.empty()) {
        curl_easy_setopt(h, CURLOPT_USERNAME, plan.login.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, password.c_str());
    }
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, on_socket_open);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, on_socket_close);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &transfer);
    // The trace is read for the stage and the server's replies only; it is
    // never printed, since it would show the AUTH exchange.
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, on_debug);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);

    CURLcode code = curl_easy_perform(h);

    long reply_code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply_code);
    curl_off_t connect_time = 0;
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect_time);
    // Connected but no word from the server yet: waiting for its greeting.
    if (transfer.stage == Stage::Connect && connect_time > 0)
        transfer.stage = Stage::Greeting;

    outcome.failure = transfer.cut_for_no_auth ? Failure::NoAuthOffered : failure_of(code);
    outcome.reply_code = transfer.quitting ? transfer.reply_code : reply_code;
    outcome.stage = transfer.stage;
    outcome.reply = transfer.reply;
    outcome.error = shown(error[0] ? error : curl_easy_strerror(code));
    return outcome;
}
