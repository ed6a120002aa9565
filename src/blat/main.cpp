#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "blat/compose.h"
#include "blat/exit_codes.h"
#include "blat/host_facts.h"
#include "blat/input_files.h"
#include "blat/options.h"
#include "blat/outcome.h"
#include "blat/plan.h"
#include "blat/smtp_session.h"
#include "common/clock.h"

namespace {

const size_t kMaxMessageFile = 10 * 1024 * 1024;
const size_t kMaxCaFile = 4 * 1024 * 1024;
// What a mail with attachments may be once encoded: about 10 MiB of files
// in base64, under the message size limits that relays commonly set.
const size_t kMaxMailWithAttachments = 14 * 1024 * 1024;

int fail(int exit_code, const std::string& reason) {
    printf("blat: %s\n", reason.c_str());
    return exit_code;
}

void print_envelope(const Plan& plan) {
    printf("blat: server %s:%d, TLS %s%s\n", plan.host.c_str(), plan.port, tls_mode_name(plan.tls),
           plan.login.empty() ? "" : (", login " + shown(plan.login)).c_str());
    std::string to;
    for (const std::string& r : plan.recipients)
        to += (to.empty() ? "<" : ", <") + shown(r) + ">";
    printf("blat: from <%s> to %s\n", shown(plan.sender).c_str(), to.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string err;
    switch (parse_arguments(argc, argv, &options, &err)) {
    case ParseResult::Help:
        fputs(kUsage, stdout);
        return kExitSent;
    case ParseResult::UsageError:
        printf("blat: %s\n", shown(err).c_str());
        fputs(kUsage, stdout);
        return kExitUsage;
    case ParseResult::Run:
        break;
    }

    Plan plan;
    int planned = make_plan(options, read_settings(), &plan, &err);
    if (planned != 0)
        return fail(planned, err);
    print_envelope(plan);

    std::string body;
    if (!read_regular_file(options.file, kMaxMessageFile, Links::Follow, &body, &err))
        return fail(kExitNoInput, "message file " + err);

    // Neither one file nor all of them together may be bigger than the
    // whole mail may be; checking file by file keeps memory bounded.
    std::vector<Attachment> attachments;
    size_t attached_bytes = 0;
    for (const AttachOption& option : options.attachments) {
        Attachment a;
        a.name = option.name.empty() ? base_name(option.path) : option.name;
        a.type = option.type;
        if (!read_regular_file(option.path, kMaxMailWithAttachments, Links::Refuse, &a.bytes, &err))
            return fail(kExitNoInput, "attachment " + err);
        attached_bytes += a.bytes.size();
        if (attached_bytes > kMaxMailWithAttachments)
            return fail(kExitNoInput, "the attachments are larger than 14 MiB together");
        attachments.push_back(std::move(a));
    }

    std::string password;
    if (!plan.login.empty() && !read_secret_file(plan.password_file, &password, &err))
        return fail(kExitConfig, "Password file " + err);
    // Read here rather than by the library, so that the file is judged as
    // every other input is: a FIFO named as the CA file must not hang.
    std::string ca_certificates;
    if (!plan.ca_file.empty() && !read_regular_file(plan.ca_file, kMaxCaFile, Links::Follow, &ca_certificates, &err))
        return fail(kExitConfig, "CA file " + err);

    MailHeaders headers;
    headers.date = clock_local_now();
    headers.from = plan.sender;
    headers.reply_to = plan.reply_to;
    headers.to = plan.recipients;
    headers.subject = options.subject;
    headers.message_id = make_message_id(unique_token(), plan.sender);
    headers.charset = plan.charset;
    std::string message = attachments.empty()
                              ? compose_message(headers, body)
                              : compose_message_with_attachments(headers, body, attachments, unique_token());
    if (!attachments.empty() && message.size() > kMaxMailWithAttachments)
        return fail(kExitNoInput, "the mail with its attachments is " + std::to_string(message.size()) +
                                      " bytes, larger than 14 MiB");

    SessionOutcome outcome = smtp_send(plan, password, ca_certificates, message);

    Verdict verdict = judge_outcome(outcome);
    return fail(verdict.exit_code, verdict.line);
}
