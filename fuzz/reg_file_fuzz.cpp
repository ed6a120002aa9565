// The settings file reader on any file text, for the values the gateway and
// the mailer look up, into buffers of exactly the capacity given. Checked:
// a value found is terminated inside its buffer, and the answer does not
// depend on the buffer beyond fitting: what is found in a small buffer is
// what a large one gets, and in a file without byte 0 (where a value's text
// is its whole length) found with room to spare means found with any room
// that fits it and not found with less.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/reg_file.h"

namespace {

void require(bool condition) {
    if (!condition)
        std::abort();
}

struct Lookup {
    const char* key;
    const char* value;
};

const Lookup kLookups[] = {
    {"SOFTWARE\\Public Domain\\Blat", "SMTP server"},
    {"SOFTWARE\\Tovanel", "Allowed recipients"},
    {"software\\public domain\\blat", "smtp SERVER"},
};

const size_t kSmallCapacities[] = {1, 2, 16, 128};
// More than any input the fuzzer makes.
const size_t kLargeCapacity = 16384;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly the file's bytes, no terminator: the reader must keep to them.
    std::vector<char> text(data, data + size);
    bool has_zero_byte = std::memchr(data, 0, size) != nullptr;
    for (const Lookup& lookup : kLookups) {
        std::vector<char> large(kLargeCapacity, '#');
        bool found = reg_file_find(text.data(), text.size(), lookup.key, lookup.value, large.data(), large.size());
        size_t length = found ? strnlen(large.data(), large.size()) : 0;
        if (found)
            require(length < large.size());
        for (size_t capacity : kSmallCapacities) {
            std::vector<char> out(capacity, '#');
            bool fits = reg_file_find(text.data(), text.size(), lookup.key, lookup.value, out.data(), capacity);
            if (!has_zero_byte)
                require(fits == (found && length < capacity));
            if (fits) {
                require(found);
                require(std::memcmp(out.data(), large.data(), length + 1) == 0);
            }
        }
    }
    return 0;
}
