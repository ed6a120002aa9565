#include "request/submission.h"

#include <cstdio>
#include <cstring>

#include "common/env.h"
#include "common/files.h"
#include "common/log.h"
#include "common/strings.h"
#include "request/cgi_input.h"
#include "request/form_decode.h"
#include "request/media_type.h"

namespace {

// The record ends with what was dropped, so that the recipient learns it
// as well as the administrator.
void record_cut(MessageFile* message, uint64_t kept, uint64_t whole) {
    char text[160];
    snprintf(text, sizeof text, "kept %llu of %llu bytes", static_cast<unsigned long long>(kept),
             static_cast<unsigned long long>(whole));
    // The record stopped at the floor: it says which.
    if (message->short_of_space != FloorCheck::Above) {
        char words[96];
        floor_words(message->floor, message->short_of_space, words, sizeof words);
        size_t used = std::strlen(text);
        snprintf(text + used, sizeof text - used, ": %s", words);
    }
    message_record_pair(message, "Tovanel-Cut", text);
    char line[192];
    snprintf(line, sizeof line, "form cut: %s", text);
    log_line(message->name, line);
}

bool negative_length(const char* length_text) {
    const char* p = length_text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    return *p == '-';
}

// What CONTENT_TYPE says of a POST body.
struct BodyType {
    char type[1024];
    bool have_type;
    char boundary[kMaxBoundaryLength + 1];
    bool multipart;
};

void read_body_type(BodyType* body) {
    body->have_type = env_get("CONTENT_TYPE", body->type, sizeof body->type) >= 0;
    body->multipart = body->have_type && multipart_boundary(body->type, body->boundary, sizeof body->boundary);
}

void read_post(Submission* s, const SubmissionLimits& limits, const DecodeWatch& watch, const BodyType& body) {
    char length_text[64] = "";
    size_t length = 0;
    uint64_t announced = 0;
    if (env_get("CONTENT_LENGTH", length_text, sizeof length_text) >= 0) {
        length = parse_content_length(length_text, limits.max_form_bytes);
        announced = announced_body_length(length_text);
    }

    if (body.multipart) {
        // Read as bytes, file by file: nothing of the body is kept whole.
        uploads_open(&s->uploads, s->message.name, limits.max_upload_bytes, limits.floor, limits.allowed_types,
                     limits.scan);
        s->uploads.hashing = limits.content && limits.content->hashing;
        multipart_decode(standard_input(), announced, body.boundary, s->form, limits.max_form_bytes, &s->fields,
                         &s->message, watch, &s->uploads, &s->multipart);
        return;
    }
    uint64_t taken = 0;
    read_body(standard_input(), length, s->form, &taken);
    // Decoding stops at a byte 0, and writes one at each "&": measured first.
    size_t text_length = std::strlen(s->form);
    // The media type alone decides: scripts add "; charset=UTF-8".
    if (body.have_type && !media_type_is(body.type, "application/x-www-form-urlencoded")) {
        message_record_raw(&s->message, s->form);
        if (limits.content)
            content_scan_raw(limits.content, s->form);
    } else {
        size_t decoded = form_decode(s->form, &s->fields, &s->message, &watch);
        if (decoded < text_length) {
            record_cut(&s->message, decoded, announced > taken ? announced : taken);
            discard_input(standard_input(), announced > taken ? announced - taken : 0);
            return;
        }
    }
    // A negative length announces nothing, and the body is read to its end
    // as far as it may be kept: what lies beyond is counted as it is
    // dropped, so that the cut can be told.
    if (announced == 0 && length > 0 && negative_length(length_text) && taken == length) {
        uint64_t rest = discard_input(standard_input(), UINT64_MAX);
        if (rest > 0)
            record_cut(&s->message, taken, taken + rest);
        return;
    }
    if (announced > limits.max_form_bytes)
        record_cut(&s->message, taken, announced);
    discard_input(standard_input(), announced > taken ? announced - taken : 0);
}

}  // namespace

SpaceNeed submission_need(const SubmissionLimits& limits, bool is_post, uint64_t query_length) {
    // A one-byte piece and its "&" record as "a =  " and a line end: 7 bytes
    // for 2; a raw line end with Keep line breaks as 4 for 1. Beside the
    // pairs: the Sent line, the cut line and a line for each file part.
    static const uint64_t kWorstExpansion = 4;
    static const uint64_t kOwnLines = 16384;
    uint64_t body = query_length;
    static BodyType type;
    if (is_post) {
        char length_text[64];
        body = env_get("CONTENT_LENGTH", length_text, sizeof length_text) >= 0 ? announced_body_length(length_text) : 0;
        read_body_type(&type);
    }
    uint64_t decoded = body < limits.max_form_bytes ? body : limits.max_form_bytes;
    SpaceNeed need{decoded * kWorstExpansion + kOwnLines, 1};
    if (is_post && type.multipart && limits.max_upload_bytes > 0) {
        need.bytes += body < limits.max_upload_bytes ? body : limits.max_upload_bytes;
        need.inodes += 1 + kMostFileParts;
    }
    return need;
}

bool submission_record(Submission* s, const SubmissionLimits& limits, bool is_post, uint64_t query_length,
                       const RequestTime& now, FailReason* why) {
    why->text[0] = '\0';
    static BodyType body;
    if (is_post)
        read_body_type(&body);
    message_create(&s->message, why, kMaxMessageSuffix, is_post && body.multipart);
    message_watch_floor(&s->message, limits.floor);
    message_write_sent(&s->message, now);
    // The presence table starts zeroed, as static storage does: one request
    // per process needs no reset, and a small form touches no more of it.
    DecodeWatch watch{limits.honeypot_field, &s->presence, limits.keep_line_breaks,
                      limits.proof_field,    &s->proof,    limits.content};
    if (is_post) {
        read_post(s, limits, watch, body);
    } else {
        size_t text_length = std::strlen(s->form);
        size_t decoded = form_decode(s->form, &s->fields, &s->message, &watch);
        if (decoded < text_length)
            record_cut(&s->message, decoded, query_length);
        else if (query_length > limits.max_form_bytes)
            record_cut(&s->message, limits.max_form_bytes, query_length);
    }

    // A file that could not be written fails the record too.
    bool recorded = message_flush(&s->message, why);
    if (recorded && s->uploads.failed) {
        *why = s->uploads.failure;
        recorded = false;
    }
    if (!recorded)
        uploads_discard(&s->uploads);
    return recorded;
}
