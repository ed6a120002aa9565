// Form decoding with recording: any query string or form body, decoded into
// the fields and recorded in a real message file (an in-memory file here).
// Checked against a plain model of the decoding rules:
//   - percent-decoding never makes text longer, and writes nothing past it;
//   - the record holds exactly one entry per non-empty piece, in order, each
//     "name = value " and CR LF, with no line end inside the name or the
//     value, and a name with the gateway's prefix that is no control field
//     shown with "Tovanel?";
//   - every text field holds the last value given for it, cut to fit (at
//     most three bytes sooner, so as not to split a UTF-8 character), and
//     every field taken only whole (sender, Tovanel-Redirect, Tovanel-Required)
//     its last value when it fits, else nothing;
//   - a path field holds only a relative path given for it, whole.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "common/form_fields.h"
#include "record/message_file.h"
#include "request/form_decode.h"

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string model_percent_decode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
            char byte = static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            if (byte == '\0')
                break;
            out += byte;
            i += 2;
        }
    }
    return out;
}

// A visitor's name as its record line shows it.
std::string recorded_name(const std::string& name) {
    static const char* const kControls[] = {"Tovanel-Page", "Tovanel-TempDir", "Tovanel-Redirect", "Tovanel-Required"};
    std::string out = name;
    for (char& c : out) {
        if (c == '\r' || c == '\n')
            c = ' ';
    }
    bool control = false;
    for (const char* known : kControls)
        control = control || name == known;
    if (!control && out.compare(0, 8, "Tovanel-") == 0)
        out[7] = '?';
    return out;
}

struct Pair {
    std::string name;
    std::string value;
};

std::vector<Pair> model_pairs(const std::string& text) {
    std::vector<Pair> pairs;
    size_t start = 0;
    while (start <= text.size()) {
        size_t amp = text.find('&', start);
        std::string piece = text.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        if (!piece.empty()) {
            size_t eq = piece.find('=');
            Pair pair{piece.substr(0, eq), eq == std::string::npos ? "" : piece.substr(eq + 1)};
            for (char& c : pair.value)
                if (c == '+')
                    c = ' ';
            pair.name = model_percent_decode(pair.name);
            pair.value = model_percent_decode(pair.value);
            for (char& c : pair.value)
                if (c == '\r' || c == '\n')
                    c = ' ';
            pairs.push_back(pair);
        }
        if (amp == std::string::npos)
            break;
        start = amp + 1;
    }
    return pairs;
}

void require(bool condition) {
    if (!condition)
        std::abort();
}

bool is_relative_path(const std::string& path) {
    if (path.empty() || path[0] == '/' || path[0] == '\\')
        return false;
    bool letter = (path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z');
    if (letter && path.size() > 1 && path[1] == ':')
        return false;
    size_t start = 0;
    for (;;) {
        size_t end = path.find_first_of("/\\", start);
        if (path.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0)
            return false;
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

void check_text_field(const std::vector<Pair>& pairs, const char* name, const char* member, size_t capacity) {
    size_t length = strnlen(member, capacity);
    require(length < capacity);
    std::string want;
    for (const Pair& pair : pairs)
        if (pair.name == name)
            want = pair.value.substr(0, capacity - 1);
    require(want.compare(0, length, member, length) == 0);
    if (length == want.size())
        return;
    // Shorter only by the start of one character that the cut would split.
    require(want.size() - length <= 3 && static_cast<unsigned char>(want[length]) >= 0xC2);
    for (size_t i = length + 1; i < want.size(); ++i)
        require((static_cast<unsigned char>(want[i]) & 0xC0) == 0x80);
}

// A field taken only whole: the last value given when it fits, else empty.
void check_whole_field(const std::vector<Pair>& pairs, const char* name, const char* member, size_t capacity) {
    require(strnlen(member, capacity) < capacity);
    std::string want;
    for (const Pair& pair : pairs)
        if (pair.name == name)
            want = pair.value.size() < capacity ? pair.value : std::string();
    require(want == member);
}

void check_path_field(const std::vector<Pair>& pairs, const char* name, const char* member, size_t capacity,
                      const char* initial) {
    require(strnlen(member, capacity) < capacity);
    if (std::strcmp(member, initial) == 0)
        return;
    bool given = false;
    for (const Pair& pair : pairs)
        given = given || (pair.name == name && pair.value == member);
    require(given && is_relative_path(member));
}

void check_percent_decode(const std::string& text) {
    // Guard bytes after the terminator show any write past the text.
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    buffer.insert(buffer.end(), 4, '#');
    percent_decode(buffer.data());
    size_t decoded = std::strlen(buffer.data());
    require(decoded <= text.size());
    require(std::string(buffer.data(), decoded) == model_percent_decode(text));
    require(std::memcmp(buffer.data() + text.size() + 1, "####", 4) == 0);
}

int record_file() {
    static int fd = memfd_create("message", 0);
    require(fd >= 0);
    require(ftruncate(fd, 0) == 0);
    require(lseek(fd, 0, SEEK_SET) == 0);
    return fd;
}

std::string read_back(int fd) {
    std::string text;
    char chunk[65536];
    ssize_t got;
    off_t offset = 0;
    while ((got = pread(fd, chunk, sizeof chunk, offset)) > 0) {
        text.append(chunk, static_cast<size_t>(got));
        offset += got;
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // What reaches decoding: the form buffer, up to its first byte 0.
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0')).substr(0, kDefaultFormBytes);
    check_percent_decode(text);

    static const char kInitialTempDir[] = "/var/spool/tovanel";
    FormFields fields;
    std::memset(&fields, 0, sizeof fields);
    std::strcpy(fields.temp_dir, kInitialTempDir);

    static MessageFile message;
    message_build_name(&message, "/nonexistent", RequestTime{2026, 3, 5, 4, 9, 4, 7});
    message.open = true;
    text_out_open(&message.out, record_file());

    // Exactly the form buffer's size, so that any overrun is caught.
    std::vector<char> form(kDefaultFormBytes + 1);
    std::memcpy(form.data(), text.c_str(), text.size() + 1);
    form_decode(form.data(), &fields, &message);
    require(message_flush(&message));

    std::vector<Pair> pairs = model_pairs(text);
    std::string record = read_back(message.out.file);
    size_t at = 0;
    for (const Pair& pair : pairs) {
        std::string name = recorded_name(pair.name);
        std::string entry = name + " = " + pair.value + " \r\n";
        require(record.compare(at, entry.size(), entry) == 0);
        std::string value = record.substr(at + name.size() + 3, pair.value.size() + 1);
        require(value.find_first_of("\r\n") == std::string::npos);
        require(record.compare(at + entry.size() - 3, 3, " \r\n") == 0);
        at += entry.size();
    }
    require(at == record.size());

    check_text_field(pairs, "mailto", fields.mailto, kMailtoCapacity);
    check_text_field(pairs, "subject", fields.subject, kSubjectCapacity);
    check_whole_field(pairs, "sender", fields.sender, kSenderCapacity);
    check_whole_field(pairs, "Tovanel-Redirect", fields.redirect, kRedirectCapacity);
    check_whole_field(pairs, "Tovanel-Required", fields.required, kRequiredCapacity);
    check_text_field(pairs, "name", fields.name, kNameCapacity);
    check_path_field(pairs, "Tovanel-Page", fields.page, kPageCapacity, "");
    check_path_field(pairs, "Tovanel-TempDir", fields.temp_dir, kTempDirCapacity, kInitialTempDir);
    return 0;
}
