// The settings file reader on any file text, for the values the gateway and
// the mailer look up, into buffers of exactly the capacity given. Checked:
// - the syntax check names a line of the text and says what is wrong, or
//   finds nothing;
// - a value found is terminated inside its buffer, and the answer does not
//   depend on the buffer beyond fitting: what is found in a small buffer is
//   what a large one gets, and in a file without byte 0 (where a value's text
//   is its whole length) found with room to spare means found with any room
//   that fits it and not found with less;
// - the typed lookup agrees with the string lookup: a string is its
//   unescaped text, a dword its decimal text, any other type not found;
// - a key's listing visits each name once, each with the definition that
//   the lookup of that name finds, and every name the lookup finds;
// - a number read from a value prints back as its digits;
// - the text's index, when the text fits in one, finds and lists what the
//   text does, and its build finds the fault that the check finds.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/reg_file.h"
#include "common/strings.h"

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
    {"SOFTWARE\\Public Domain\\Blat", "SMTP server"}, {"SOFTWARE\\Tovanel", "Allowed recipients"},
    {"software\\public domain\\blat", "smtp SERVER"}, {"SOFTWARE\\Tovanel\\Aliases", "sales"},
    {"SOFTWARE\\Tovanel", "Max recipients"},
};

const size_t kSmallCapacities[] = {1, 2, 16, 128};
// More than any input the fuzzer makes.
const size_t kLargeCapacity = 16384;

struct Visited {
    std::string name;  // unescaped
    RegValue value;
};

void check_number(const char* text, size_t length) {
    unsigned long number = 0;
    if (!reg_file_parse_number(text, length, &number))
        return;
    std::string digits(text, length);
    digits.erase(0, digits.find_first_not_of(" \t"));
    digits.erase(digits.find_last_not_of(" \t") + 1);
    digits.erase(0, digits.find_first_not_of('0'));
    require(std::to_string(number) == (digits.empty() ? "0" : digits));
}

void check_lookup(const std::vector<char>& text, const Lookup& lookup, bool has_zero_byte) {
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

    RegValue value = reg_file_value(text.data(), text.size(), lookup.key, lookup.value);
    const char* end = text.data() + text.size();
    require((value.type == RegValueType::Missing) == (value.line == 0));
    if (value.type == RegValueType::Missing) {
        require(!found);
        return;
    }
    require(value.name >= text.data() && value.name + value.name_length <= end);
    require(value.data >= text.data() && value.data + value.data_length <= end);
    if (value.type == RegValueType::String) {
        std::vector<char> unescaped(value.data_length + 1, '#');
        long got = reg_file_unescape(value.data, value.data_length, unescaped.data(), unescaped.size());
        require(got >= 0 && static_cast<size_t>(got) <= value.data_length);
        require(found && std::memcmp(unescaped.data(), large.data(), length + 1) == 0);
        check_number(value.data, value.data_length);
    } else if (value.type == RegValueType::Dword) {
        require(found && std::to_string(value.dword) == large.data());
    } else {
        require(!found);
    }
}

RegIndex g_index;

void list_into(void* context, const RegValue& value) {
    static_cast<std::vector<RegValue>*>(context)->push_back(value);
}

bool same_value(const RegValue& a, const RegValue& b) {
    return a.type == b.type && a.line == b.line && a.name == b.name && a.name_length == b.name_length &&
           a.data == b.data && a.data_length == b.data_length && a.dword == b.dword;
}

void check_index(const std::vector<char>& text, size_t fault, const char* problem) {
    const char* index_problem = nullptr;
    require(reg_index_build(text.data(), text.size(), &g_index, &index_problem) == fault);
    require(std::strcmp(index_problem, problem) == 0);
    if (!g_index.complete)
        return;
    for (const Lookup& lookup : kLookups) {
        require(same_value(reg_index_value(g_index, lookup.key, lookup.value),
                           reg_file_value(text.data(), text.size(), lookup.key, lookup.value)));
    }
    for (const char* key : {"SOFTWARE\\Tovanel", "SOFTWARE\\Tovanel\\Aliases", "SOFTWARE"}) {
        std::vector<RegValue> in_text, in_index;
        RegKeyListing text_listing = reg_file_list_values(text.data(), text.size(), key, list_into, &in_text);
        require(reg_index_list_values(g_index, key, list_into, &in_index) == text_listing);
        require(in_text.size() == in_index.size());
        for (size_t i = 0; i < in_text.size(); ++i)
            require(same_value(in_text[i], in_index[i]));
    }
}

void check_listing(const std::vector<char>& text, const char* key) {
    std::vector<Visited> visited;
    RegKeyListing listing = reg_file_list_values(
        text.data(), text.size(), key,
        [](void* context, const RegValue& value) {
            std::vector<char> name(value.name_length + 1);
            long length = reg_file_unescape(value.name, value.name_length, name.data(), name.size());
            require(length >= 0);
            static_cast<std::vector<Visited>*>(context)->push_back(
                {std::string(name.data(), static_cast<size_t>(length)), value});
        },
        &visited);
    if (listing != RegKeyListing::Listed) {
        require(visited.empty());
        return;
    }
    for (size_t i = 0; i < visited.size(); ++i) {
        const Visited& v = visited[i];
        require(v.value.type != RegValueType::Missing && v.value.line > 0);
        for (size_t j = 0; j < i; ++j)
            require(!same_ascii_nocase(visited[j].name.data(), visited[j].name.size(), v.name.data(), v.name.size()));
        // A name holding byte 0 cannot be asked for by the lookup.
        if (v.name.find('\0') != std::string::npos)
            continue;
        RegValue looked_up = reg_file_value(text.data(), text.size(), key, v.name.c_str());
        require(looked_up.type == v.value.type && looked_up.line == v.value.line);
    }
    for (const Lookup& lookup : kLookups) {
        if (!equals_ascii_nocase(lookup.key, key))
            continue;
        RegValue value = reg_file_value(text.data(), text.size(), key, lookup.value);
        if (value.type == RegValueType::Missing)
            continue;
        bool listed = false;
        for (const Visited& v : visited)
            listed = listed || (v.value.line == value.line && v.value.name == value.name);
        require(listed);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly the file's bytes, no terminator: the reader must keep to them.
    std::vector<char> text(data, data + size);
    bool has_zero_byte = std::memchr(data, 0, size) != nullptr;

    const char* problem = nullptr;
    size_t fault = reg_file_check(text.data(), text.size(), &problem);
    size_t lines = 1 + static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    require(problem != nullptr);
    require(fault <= lines);
    require((fault == 0) == (problem[0] == '\0'));

    check_index(text, fault, problem);
    for (const Lookup& lookup : kLookups)
        check_lookup(text, lookup, has_zero_byte);
    for (const char* key : {"SOFTWARE\\Tovanel", "SOFTWARE\\Tovanel\\Aliases", "SOFTWARE\\Public Domain\\Blat"})
        check_listing(text, key);
    check_number(text.data(), text.size() < 64 ? text.size() : 64);
    return 0;
}
