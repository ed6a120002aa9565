// Body reading with any CONTENT_LENGTH and any bytes on standard input.
// Input: one byte giving the length of the CONTENT_LENGTH text (mod 64, as
// the gateway reads at most 63 bytes of it), that text, then the body, which
// arrives through a pipe as it would from a web server. Checked:
//   - the length is never above 4095 and follows the atoi-like reading;
//   - no byte past the counted length is taken from the pipe;
//   - the text is the counted bytes in text mode (CR LF as LF, 0x1A ends it),
//     terminated inside a buffer of exactly length + 1 bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "request/cgi_input.h"

namespace {

void require(bool condition) {
    if (!condition)
        std::abort();
}

size_t model_content_length(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::string(" \t\n\v\f\r").find(text[i]) != std::string::npos)
        ++i;
    bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        ++i;
    std::string digits;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
        digits += text[i++];
    if (digits.empty())
        return 0;
    size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos)
        return 0;
    digits = digits.substr(first);
    if (negative || digits.size() > 4)
        return kDefaultFormBytes;
    size_t value = std::stoul(digits);
    return value > kDefaultFormBytes ? kDefaultFormBytes : value;
}

std::string model_text(const std::string& raw) {
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\x1a')
            break;
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')
            ++i;
        out += raw[i];
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    size_t text_length = data[0] % 64;
    if (text_length > size - 1)
        text_length = size - 1;
    std::string length_text(reinterpret_cast<const char*>(data) + 1, text_length);
    length_text = length_text.substr(0, length_text.find('\0'));
    // A pipe holds 64 KiB: enough for far more than the body may bring.
    std::string body(reinterpret_cast<const char*>(data) + 1 + text_length, size - 1 - text_length);
    body = body.substr(0, 60000);

    size_t length = parse_content_length(length_text.c_str());
    require(length <= kDefaultFormBytes);
    require(length == model_content_length(length_text));

    int pipe_ends[2];
    require(pipe(pipe_ends) == 0);
    require(write(pipe_ends[1], body.data(), body.size()) == static_cast<ssize_t>(body.size()));
    close(pipe_ends[1]);

    std::vector<char> buffer(length + 1, '#');
    size_t got = read_body(pipe_ends[0], length, buffer.data());
    require(got <= length);
    require(buffer[got] == '\0');

    std::string rest;
    char chunk[4096];
    ssize_t n;
    while ((n = read(pipe_ends[0], chunk, sizeof chunk)) > 0)
        rest.append(chunk, static_cast<size_t>(n));
    close(pipe_ends[0]);
    size_t taken = body.size() - rest.size();
    require(taken <= length);

    std::string counted = body.substr(0, length);
    require(std::string(buffer.data(), got) == model_text(counted));
    if (counted.find('\x1a') == std::string::npos)
        require(taken == counted.size());
    return 0;
}
