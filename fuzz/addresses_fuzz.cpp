// The recipient and sender checks on any text. Input: mailto, a byte 0, the
// "Allowed recipients" list, a byte 0, the sender; without the first byte 0
// there is no list (and the sender is the mailto text), as when the setting
// is absent. Each string is cut to the field's capacity and copied into a
// buffer of exactly its size. Checked:
//   - an accepted recipient list holds only plain addresses, none that an
//     option parser or a mail system would take for anything else, and
//     without a list none with a domain;
//   - a listed address's local name or domain appears in the list;
//   - a refusal's reason is one terminated line inside its room;
//   - an accepted sender is one plain local@domain address.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/form_fields.h"
#include "mailer/addresses.h"

namespace {

void require(bool condition) {
    if (!condition)
        std::abort();
}

std::vector<char> exact_copy(const std::string& text) {
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    return copy;
}

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string trimmed(const std::string& text) {
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

bool plain_characters(const std::string& address) {
    for (char c : address) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  std::strchr("._+-@", c) != nullptr;
        if (!ok || c == '\0')
            return false;
    }
    return true;
}

void check_accepted(const std::string& mailto, const char* allowed) {
    if (mailto.empty())
        return;
    size_t start = 0;
    for (;;) {
        size_t comma = mailto.find(',', start);
        std::string address =
            trimmed(mailto.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        require(!address.empty() && address[0] != '-' && address[0] != '@' && address[0] != '.');
        require(plain_characters(address));
        size_t at = address.find('@');
        require(at == std::string::npos || address.find('@', at + 1) == std::string::npos);
        if (!allowed) {
            require(at == std::string::npos);
        } else if (at == std::string::npos) {
            require(std::string(allowed).find(address) != std::string::npos);
        } else {
            require(lower(allowed).find(lower(address.substr(at))) != std::string::npos);
        }
        if (comma == std::string::npos)
            return;
        start = comma + 1;
    }
}

void check_reason(const FailReason& reason) {
    size_t length = strnlen(reason.text, sizeof reason.text);
    require(length < sizeof reason.text);
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(reason.text[i]);
        require(c >= 0x20 && c != 0x7F);
    }
}

void check_sender(const std::string& sender, bool plain) {
    if (!plain)
        return;
    require(!sender.empty() && sender[0] != '-');
    size_t at = sender.find('@');
    require(at != std::string::npos && at > 0 && at + 1 < sender.size());
    require(sender.find('@', at + 1) == std::string::npos);
    for (char c : sender) {
        unsigned char u = static_cast<unsigned char>(c);
        require(u > 0x20 && u != 0x7F && std::strchr(",<>\"'", c) == nullptr);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t first = input.find('\0');
    std::string mailto = input.substr(0, first).substr(0, kMailtoCapacity - 1);
    bool have_list = first != std::string::npos;
    std::string list, sender = mailto;
    if (have_list) {
        size_t second = input.find('\0', first + 1);
        list = input.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
        list = list.substr(0, 4095);
        sender = second == std::string::npos ? std::string() : input.substr(second + 1);
        sender = sender.substr(0, sender.find('\0'));
    }
    sender = sender.substr(0, kSenderCapacity - 1);

    std::vector<char> mailto_copy = exact_copy(mailto);
    std::vector<char> list_copy = exact_copy(list);
    const char* allowed = have_list ? list_copy.data() : nullptr;
    FailReason reason;
    std::memset(reason.text, '#', sizeof reason.text);
    if (recipients_allowed(mailto_copy.data(), allowed, &reason))
        check_accepted(mailto, allowed);
    else
        check_reason(reason);

    std::vector<char> sender_copy = exact_copy(sender);
    check_sender(sender, sender_is_plain_address(sender_copy.data()));
    return 0;
}
