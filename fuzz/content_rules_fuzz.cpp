// The content rules over any text: the input is a list of phrases, a line
// end, a list of senders, a line end, and the visitor's text. Each rule runs
// over buffers of exactly the text's size, so that a read past it is caught,
// and is checked against a plain model:
//   - links: each "http://" or "https://", and each "www." not just after
//     "//", case-blind, counted left to right without overlaps;
//   - phrases: a comma-separated phrase, blanks around it left out, found
//     case-blind with a byte on either side that is no ASCII letter or digit
//     and below 0x80, or the text's end;
//   - senders: the text, blanks around it left out, as an address of the
//     list or under one of its @domain entries.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "guards/content_rules.h"

namespace {

void require(bool condition) {
    if (!condition)
        std::abort();
}

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool word_byte(char c) {
    unsigned char b = static_cast<unsigned char>(c);
    return b >= 0x80 || (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
}

bool white(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string trimmed(const std::string& text) {
    size_t start = 0, end = text.size();
    while (start < end && white(text[start]))
        ++start;
    while (end > start && white(text[end - 1]))
        --end;
    return text.substr(start, end - start);
}

unsigned long model_links(const std::string& text) {
    std::string folded = lower(text);
    unsigned long count = 0;
    for (size_t i = 0; i < folded.size(); ++i) {
        if (folded.compare(i, 7, "http://") == 0) {
            ++count;
            i += 6;
        } else if (folded.compare(i, 8, "https://") == 0) {
            ++count;
            i += 7;
        } else if (folded.compare(i, 4, "www.") == 0 && !(i >= 2 && folded.compare(i - 2, 2, "//") == 0)) {
            ++count;
            i += 3;
        }
    }
    return count;
}

bool model_blocked(const std::string& text, const std::string& words) {
    std::string folded = lower(text);
    size_t start = 0;
    while (start <= words.size()) {
        size_t comma = words.find(',', start);
        std::string phrase =
            lower(trimmed(words.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        for (size_t at = 0; !phrase.empty() && at + phrase.size() <= folded.size(); ++at) {
            bool whole = (at == 0 || !word_byte(folded[at - 1])) &&
                         (at + phrase.size() == folded.size() || !word_byte(folded[at + phrase.size()]));
            if (whole && folded.compare(at, phrase.size(), phrase) == 0)
                return true;
        }
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return false;
}

bool model_sender(const std::string& sender, const std::string& senders) {
    std::string address = lower(trimmed(sender));
    size_t at = address.rfind('@');
    std::string domain = at == std::string::npos ? std::string() : address.substr(at + 1);
    std::string entry;
    for (size_t i = 0; i <= senders.size(); ++i) {
        if (i < senders.size() && senders[i] != ',' && !white(senders[i])) {
            entry += senders[i];
            continue;
        }
        std::string want = lower(entry);
        entry.clear();
        if (want.empty())
            continue;
        if (want[0] == '@') {
            std::string tail = want.substr(1);
            bool under = domain.size() > tail.size() && domain[domain.size() - tail.size() - 1] == '.' &&
                         domain.compare(domain.size() - tail.size(), tail.size(), tail) == 0;
            if (at != std::string::npos && (domain == tail || under))
                return true;
        } else if (want == address) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    input = input.substr(0, input.find('\0'));
    size_t first = input.find('\n');
    size_t second = first == std::string::npos ? std::string::npos : input.find('\n', first + 1);
    if (second == std::string::npos)
        return 0;
    std::string words = input.substr(0, first);
    std::string senders = input.substr(first + 1, second - first - 1);
    std::string text = input.substr(second + 1);

    // Exactly the text's bytes, without a terminator where none is needed.
    std::vector<char> bytes(text.begin(), text.end());
    require(links_in(bytes.data(), bytes.size()) == model_links(text));
    require(has_blocked_word(bytes.data(), bytes.size(), words.c_str()) == model_blocked(text, words));
    require(sender_is_blocked(text.c_str(), senders.c_str()) == model_sender(text, senders));
    return 0;
}
