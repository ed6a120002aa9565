/*
 * Checks an uploaded file by streaming it to a clamd scanner over a local or loopback socket and
 * turning the answer into a verdict. One deadline, fixed before the connection is made, covers
 * connecting, sending and receiving. The file goes out first, as length-prefixed chunks, then the
 * reply is gathered up to its zero byte and parsed apart from any I/O. Failures of the setting,
 * the file, the socket or the reply end as Unavailable with a reason, so only a well-formed reply
 * yields Clean or Found.
 */
#include "scan/virus_scan.h"

#include <cstring>

#include "common/files.h"
#include "common/log.h"
#include "common/socket.h"
#include "common/strings.h"

namespace {

const char kLoopbackPrefix[] = "127.0.0.1:";
const size_t kLoopbackPrefixLength = sizeof kLoopbackPrefix - 1;
constexpr size_t kChunkBytes = 65536;
// More than any reply that can be accepted.
constexpr size_t kReplyCapacity = 256;

// The port of "127.0.0.1:PORT", or 0 when `value` is not one.
unsigned loopback_port(const char* value) {
    if (std::strncmp(value, kLoopbackPrefix, kLoopbackPrefixLength) != 0)
        return 0;
    const char* digits = value + kLoopbackPrefixLength;
    unsigned long port = 0;
    size_t count = 0;
    for (; is_ascii_digit(digits[count]) && count < 6; ++count)
        port = port * 10 + static_cast<unsigned long>(digits[count] - '0');
    if (count == 0 || digits[count] != '\0' || port > 65535)
        return 0;
    return static_cast<unsigned>(port);
}

// INSTREAM wants each chunk's length as four bytes, highest first, whatever the host's byte order:
// 65536 becomes 0, 1, 0, 0.
void put_length(char* out, uint32_t length) {
    out[0] = static_cast<char>(length >> 24);
    out[1] = static_cast<char>(length >> 16);
    out[2] = static_cast<char>(length >> 8);
    out[3] = static_cast<char>(length);
}

// The file in chunks after the command; a send that fails leaves the reply
// to say why (clamd ends the stream it finds too long).
void send_stream(SocketHandle s, FileHandle file, uint64_t deadline, bool* read_failed, FailReason* why) {
    // Four bytes are kept free ahead of the data so that length and data leave in one send.
    static char chunk[4 + kChunkBytes];
    // The count of 10 includes the literal's terminating zero, which ends a command that starts
    // with "z".
    if (!socket_send_all(s, "zINSTREAM", 10, deadline, why))
        return;
    for (;;) {
        long got = file_read(file, chunk + 4, kChunkBytes);
        if (got < 0) {
            *read_failed = true;
            return;
        }
        put_length(chunk, static_cast<uint32_t>(got));
        // At the end of the file `got` is 0 and the chunk is just four zero bytes. That must still
        // be sent, since it tells clamd the stream is complete; only then does the loop stop.
        if (!socket_send_all(s, chunk, 4 + static_cast<size_t>(got), deadline, why) || got == 0)
            return;
    }
}

// The reply up to its terminating byte 0; false when the connection ends or
// the time runs out first, or it is longer than any reply it may be.
bool receive_reply(SocketHandle s, char* reply, size_t* length, uint64_t deadline, FailReason* why) {
    size_t used = 0;
    while (used < kReplyCapacity) {
        long got = socket_receive(s, reply + used, kReplyCapacity - used, deadline, why);
        if (got < 0)
            return false;
        if (got == 0) {
            fail_reason_format(why, "the connection ended before a reply");
            return false;
        }
        // Only the new bytes are searched, as the earlier ones held no zero. A reply may arrive in
        // pieces, and `length` leaves the zero out.
        const char* end = static_cast<const char*>(std::memchr(reply + used, '\0', static_cast<size_t>(got)));
        used += static_cast<size_t>(got);
        if (end) {
            *length = static_cast<size_t>(end - reply);
            return true;
        }
    }
    fail_reason_format(why, "a reply longer than %lu bytes", static_cast<unsigned long>(kReplyCapacity));
    return false;
}

}  // namespace

bool scanner_address_valid(const char* value, FailReason* why) {
    if (value[0] == '/' || loopback_port(value) != 0)
        return true;
    fail_reason_format(why, "\"Virus scanner\" is neither a socket's absolute path nor 127.0.0.1:PORT");
    return false;
}

ScanReply scan_reply_read(const char* reply, size_t length, char* name) {
    static const char kStream[] = "stream: ";
    static const char kFound[] = " FOUND";
    static const char kTooLarge[] = "INSTREAM size limit exceeded";
    const size_t stream_length = sizeof kStream - 1, found_length = sizeof kFound - 1;
    // Compared as a prefix, because clamd adds words after it; this reply has no "stream: " in
    // front, so it is tested first.
    if (length >= sizeof kTooLarge - 1 && std::memcmp(reply, kTooLarge, sizeof kTooLarge - 1) == 0)
        return ScanReply::TooLarge;
    if (length < stream_length || std::memcmp(reply, kStream, stream_length) != 0)
        return ScanReply::Error;
    const char* rest = reply + stream_length;
    size_t rest_length = length - stream_length;
    if (rest_length == 2 && std::memcmp(rest, "OK", 2) == 0)
        return ScanReply::Clean;
    // "stream: Eicar FOUND" leaves 11 bytes after the prefix, 6 of them " FOUND", so the name has
    // 5. A rest of 6 or less would mean an empty name and is refused.
    if (rest_length <= found_length || std::memcmp(rest + rest_length - found_length, kFound, found_length) != 0)
        return ScanReply::Error;
    size_t name_length = rest_length - found_length;
    if (name_length > kMostSignatureName)
        return ScanReply::Error;
    // Blanks are refused too, as the range starts at 0x21, just above the space. `name` is written
    // only once every byte has passed.
    for (size_t i = 0; i < name_length; ++i) {
        if (rest[i] < 0x21 || rest[i] > 0x7e)
            return ScanReply::Error;
    }
    std::memcpy(name, rest, name_length);
    name[name_length] = '\0';
    return ScanReply::Found;
}

ScanVerdict virus_scan_file(const ScanRule& rule, const char* path, char* name, FailReason* why) {
    char scanner[kQuotedCapacity];
    log_quote(scanner, sizeof scanner, rule.scanner);
    // An empty setting stops here as Unavailable. `rule.scanner` must not be null, since its first
    // byte is read.
    if (!scanner_address_valid(rule.scanner, nullptr)) {
        fail_reason_format(why, "\"Virus scanner\" cannot be used");
        return ScanVerdict::Unavailable;
    }
    FailReason failure;
    FileHandle file = file_open_regular(path, &failure);
    if (file == kNoFile) {
        fail_reason_format(why, "%s", failure.text);
        return ScanVerdict::Unavailable;
    }
    // Widened before multiplying, so that a large number of seconds does not overflow a 32-bit
    // long.
    uint64_t deadline = socket_clock_ms() + static_cast<uint64_t>(rule.seconds) * 1000;
    unsigned port = loopback_port(rule.scanner);
    SocketHandle s = port ? socket_connect_loopback(port, deadline, &failure)
                          : socket_connect_local(rule.scanner, deadline, &failure);
    if (s == kNoSocket) {
        file_close(file);
        fail_reason_format(why, "scanner %s: %s", scanner, failure.text);
        return ScanVerdict::Unavailable;
    }
    bool read_failed = false;
    FailReason send_failure;
    send_failure.text[0] = '\0';
    send_stream(s, file, deadline, &read_failed, &send_failure);
    file_close(file);
    char reply[kReplyCapacity];
    size_t length = 0;
    // After a failed read the stream was never ended, so waiting for a reply would only use up the
    // time. A failed send still looks for one: clamd may have answered and closed early.
    bool replied = !read_failed && receive_reply(s, reply, &length, deadline, &failure);
    socket_close(s);
    if (read_failed) {
        fail_reason_format(why, "cannot read %s", path);
        return ScanVerdict::Unavailable;
    }
    if (!replied) {
        // The send's failure came first and is nearer the cause, so it is preferred. When a reply
        // did arrive, the send's failure is ignored and the reply decides.
        fail_reason_format(why, "scanner %s: %s", scanner, send_failure.text[0] ? send_failure.text : failure.text);
        return ScanVerdict::Unavailable;
    }
    char shown[kQuotedCapacity];
    switch (scan_reply_read(reply, length, name)) {
    case ScanReply::Clean:
        return ScanVerdict::Clean;
    case ScanReply::Found:
        return ScanVerdict::Found;
    case ScanReply::TooLarge:
        fail_reason_format(why, "scanner %s: too large to scan", scanner);
        return ScanVerdict::Unavailable;
    case ScanReply::Error:
        break;
    }
    log_quote_bytes(shown, sizeof shown, reply, length);
    fail_reason_format(why, "scanner %s: not a reply: %s", scanner, shown);
    return ScanVerdict::Unavailable;
}
