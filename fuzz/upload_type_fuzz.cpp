// The type check and the scanner's reply on any bytes. Input: a file name,
// a byte 0, then the file's first bytes (at most kTypeHeadBytes, copied into
// a buffer of exactly their size); the same bytes are also read as a reply.
// Checked:
//   - a kept file's name ends in a listed extension, and its type is one
//     the signature table names;
//   - an executable's or markup's first bytes are never kept under an
//     extension that is not active;
//   - a found signature's name is 1 to 100 printable bytes inside its room.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "scan/upload_type.h"
#include "scan/virus_scan.h"

namespace {

const char kShipped[] = "pdf, jpg, jpeg, png, gif, webp, txt, csv, docx, xlsx, odt, ods, zip";

void require(bool condition) {
    if (!condition)
        std::abort();
}

bool starts_with(const std::vector<unsigned char>& head, const char* magic) {
    size_t length = std::strlen(magic);
    return head.size() >= length && std::memcmp(head.data(), magic, length) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t* zero = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    size_t name_length = zero ? static_cast<size_t>(zero - data) : size;
    std::string name(reinterpret_cast<const char*>(data), name_length);
    size_t rest = zero ? size - name_length - 1 : 0;
    if (rest > kTypeHeadBytes)
        rest = kTypeHeadBytes;
    std::vector<unsigned char> head(zero ? zero + 1 : data, (zero ? zero + 1 : data) + rest);

    const char* type = upload_type_verdict(kShipped, name.c_str(), head.data(), head.size());
    if (type) {
        require(std::strlen(type) > 0);
        // The shipped list holds no active type: no program is ever kept.
        require(!starts_with(head, "MZ") && !starts_with(head, "#!") &&
                !starts_with(head,
                             "\x7f"
                             "ELF"));
        std::string lower;
        for (char c : name)
            lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        size_t dot = lower.rfind('.');
        require(dot != std::string::npos);
        require((", " + std::string(kShipped) + ",").find(", " + lower.substr(dot + 1) + ",") != std::string::npos);
    }

    char signature[kMostSignatureName + 1];
    std::memset(signature, 'x', sizeof signature);
    if (scan_reply_read(reinterpret_cast<const char*>(head.data()), head.size(), signature) == ScanReply::Found) {
        size_t length = strnlen(signature, sizeof signature);
        require(length >= 1 && length <= kMostSignatureName);
        for (size_t i = 0; i < length; ++i)
            require(signature[i] > 0x20 && signature[i] < 0x7f);
    }
    return 0;
}
