#include "scan/upload_type.h"

#include <cstring>

#include "common/strings.h"

namespace {

constexpr size_t kMostExtension = 16;
const char kOctetStream[] = "application/octet-stream";

enum class Content { Signature, Text };

// What the first bytes of each type in the shipped list are: `magic` at the
// start, and `later` at offset 8 where the format has a second mark.
struct TypeSignature {
    const char* extension;
    const char* type;
    Content content;
    const char* magic;
    size_t magic_length;
    const char* later;
    size_t later_length;
};

const char kDocx[] = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
const char kXlsx[] = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
const char kOdt[] = "application/vnd.oasis.opendocument.text";
const char kOds[] = "application/vnd.oasis.opendocument.spreadsheet";

const TypeSignature kSignatures[] = {
    {"pdf", "application/pdf", Content::Signature, "%PDF-", 5, nullptr, 0},
    {"png", "image/png", Content::Signature, "\x89PNG\r\n\x1a\n", 8, nullptr, 0},
    {"jpg", "image/jpeg", Content::Signature, "\xff\xd8\xff", 3, nullptr, 0},
    {"jpeg", "image/jpeg", Content::Signature, "\xff\xd8\xff", 3, nullptr, 0},
    {"gif", "image/gif", Content::Signature, "GIF87a", 6, nullptr, 0},
    {"gif", "image/gif", Content::Signature, "GIF89a", 6, nullptr, 0},
    {"webp", "image/webp", Content::Signature, "RIFF", 4, "WEBP", 4},
    {"zip", "application/zip", Content::Signature, "PK\x03\x04", 4, nullptr, 0},
    {"zip", "application/zip", Content::Signature, "PK\x05\x06", 4, nullptr, 0},
    {"docx", kDocx, Content::Signature, "PK\x03\x04", 4, nullptr, 0},
    {"xlsx", kXlsx, Content::Signature, "PK\x03\x04", 4, nullptr, 0},
    {"odt", kOdt, Content::Signature, "PK\x03\x04", 4, nullptr, 0},
    {"ods", kOds, Content::Signature, "PK\x03\x04", 4, nullptr, 0},
    {"txt", "text/plain", Content::Text, nullptr, 0, nullptr, 0},
    {"csv", "text/csv", Content::Text, nullptr, 0, nullptr, 0},
};

// Types that run something when opened from a mailbox.
const char* const kActiveExtensions[] = {"htm", "html", "xhtml", "svg", "js",  "mjs", "exe", "dll", "com",
                                         "bat", "cmd",  "scr",   "msi", "ps1", "vbs", "jar", "sh",  "app"};

// What a program's first bytes are: PE (MZ), ELF, Mach-O (both byte orders,
// 32 and 64 bits, and the universal one), and a script for an interpreter.
const struct {
    const char* magic;
    size_t length;
} kExecutables[] = {
    {"MZ", 2},
    {"\x7f"
     "ELF",
     4},
    {"\xfe\xed\xfa\xce", 4},
    {"\xfe\xed\xfa\xcf", 4},
    {"\xce\xfa\xed\xfe", 4},
    {"\xcf\xfa\xed\xfe", 4},
    {"\xca\xfe\xba\xbe", 4},
    {"#!", 2},
};

// The tags that a browser's sniffing takes for HTML, and SVG's.
const char* const kMarkupTags[] = {"<!doctype html", "<html", "<head",  "<script", "<iframe", "<h1",   "<div", "<font",
                                   "<table",         "<a",    "<style", "<title",  "<b",      "<body", "<br",  "<p",
                                   "<!--",           "<svg"};

bool is_separator(char c) {
    return c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool is_blank(unsigned char c) {
    return c == 0x09 || c == 0x0a || c == 0x0c || c == 0x0d || c == 0x20;
}

// Whether `list` names the extension of `length` bytes at `extension`.
bool listed(const char* list, const char* extension, size_t length) {
    for (const char* p = list; *p;) {
        while (*p && is_separator(*p))
            ++p;
        const char* start = p;
        while (*p && !is_separator(*p))
            ++p;
        if (p > start && same_ascii_nocase(start, static_cast<size_t>(p - start), extension, length))
            return true;
    }
    return false;
}

bool is_active_extension(const char* extension, size_t length) {
    for (const char* active : kActiveExtensions) {
        if (same_ascii_nocase(active, std::strlen(active), extension, length))
            return true;
    }
    return false;
}

bool starts_with(const unsigned char* bytes, size_t length, const char* magic, size_t magic_length) {
    return length >= magic_length && std::memcmp(bytes, magic, magic_length) == 0;
}

bool is_executable(const unsigned char* head, size_t length) {
    for (const auto& e : kExecutables) {
        if (starts_with(head, length, e.magic, e.length))
            return true;
    }
    return false;
}

// Whether a tag's name ends at `at`: a blank, ">", "/" or the end of what
// was read.
bool ends_tag(const unsigned char* text, size_t length, size_t at) {
    return at >= length || is_blank(text[at]) || text[at] == '>' || text[at] == '/';
}

bool has_prefix_nocase(const unsigned char* text, size_t length, size_t at, const char* prefix) {
    size_t prefix_length = std::strlen(prefix);
    return at + prefix_length <= length &&
           starts_with_ascii_nocase(reinterpret_cast<const char*>(text + at), prefix, prefix_length);
}

// The position after the first `end` from `at` on, or `length` when none.
size_t skip_past(const unsigned char* text, size_t length, size_t at, const char* end) {
    size_t end_length = std::strlen(end);
    for (size_t i = at; i + end_length <= length; ++i) {
        if (std::memcmp(text + i, end, end_length) == 0)
            return i + end_length;
    }
    return length;
}

// Markup at the start of `text`: after blanks, comments, a doctype and an
// XML declaration, the first tag is one of kMarkupTags.
bool starts_with_markup(const unsigned char* text, size_t length) {
    size_t at = 0;
    while (at < length) {
        while (at < length && is_blank(text[at]))
            ++at;
        for (const char* tag : kMarkupTags) {
            if (has_prefix_nocase(text, length, at, tag) && ends_tag(text, length, at + std::strlen(tag)))
                return true;
        }
        if (has_prefix_nocase(text, length, at, "<!--"))
            at = skip_past(text, length, at + 4, "-->");
        else if (has_prefix_nocase(text, length, at, "<!doctype"))
            at = skip_past(text, length, at, ">");
        else if (has_prefix_nocase(text, length, at, "<?xml"))
            at = skip_past(text, length, at, "?>");
        else
            return false;
    }
    return false;
}

bool is_markup(const unsigned char* head, size_t length) {
    static const unsigned char kUtf8Bom[] = {0xef, 0xbb, 0xbf};
    if (length >= 3 && std::memcmp(head, kUtf8Bom, 3) == 0)
        return starts_with_markup(head + 3, length - 3);
    bool big_endian = length >= 2 && head[0] == 0xfe && head[1] == 0xff;
    bool little_endian = length >= 2 && head[0] == 0xff && head[1] == 0xfe;
    if (!big_endian && !little_endian)
        return starts_with_markup(head, length);
    // UTF-16 read as ASCII: each code unit past ASCII stands for none of the
    // bytes that the tags are made of.
    unsigned char narrow[kTypeHeadBytes / 2];
    size_t count = 0;
    for (size_t i = 2; i + 1 < length && count < sizeof narrow; i += 2) {
        unsigned int unit = big_endian ? (head[i] << 8 | head[i + 1]) : (head[i + 1] << 8 | head[i]);
        narrow[count++] = static_cast<unsigned char>(unit < 0x80 ? unit : 0x80);
    }
    return starts_with_markup(narrow, count);
}

bool signature_matches(const TypeSignature& s, const unsigned char* head, size_t length) {
    if (s.content == Content::Text)
        return length == 0 || std::memchr(head, '\0', length) == nullptr;
    if (!starts_with(head, length, s.magic, s.magic_length))
        return false;
    return !s.later || (length >= 8 && starts_with(head + 8, length - 8, s.later, s.later_length));
}

}  // namespace

bool upload_types_valid(const char* list, FailReason* why) {
    for (const char* p = list; *p;) {
        while (*p && is_separator(*p))
            ++p;
        const char* start = p;
        while (*p && !is_separator(*p)) {
            if (!is_ascii_alnum(*p)) {
                fail_reason_format(why, "\"Allowed upload types\" holds a byte that is no letter or digit");
                return false;
            }
            ++p;
        }
        if (static_cast<size_t>(p - start) > kMostExtension) {
            fail_reason_format(why, "\"Allowed upload types\" holds an extension longer than 16");
            return false;
        }
    }
    return true;
}

const char* upload_type_verdict(const char* allowed, const char* visitor_name, const unsigned char* head,
                                size_t head_length) {
    const char* base = path_last_part(visitor_name);
    const char* dot = std::strrchr(base, '.');
    if (!dot || dot[1] == '\0')
        return nullptr;
    const char* extension = dot + 1;
    size_t length = std::strlen(extension);
    if (length > kMostExtension || !listed(allowed, extension, length))
        return nullptr;
    bool text = false, signed_type = false;
    for (const TypeSignature& s : kSignatures) {
        if (same_ascii_nocase(s.extension, std::strlen(s.extension), extension, length)) {
            signed_type = true;
            text = text || s.content == Content::Text;
        }
    }
    // An empty file is harmless text, and a broken file of any other type.
    if (head_length == 0 && !text)
        return nullptr;
    // Listed by the administrator for what it is: its content is its type.
    if (is_active_extension(extension, length))
        return kOctetStream;
    if (is_executable(head, head_length) || is_markup(head, head_length))
        return nullptr;
    if (!signed_type)
        return kOctetStream;
    for (const TypeSignature& s : kSignatures) {
        if (same_ascii_nocase(s.extension, std::strlen(s.extension), extension, length) &&
            signature_matches(s, head, head_length))
            return s.type;
    }
    return nullptr;
}

bool upload_type_is_text(const char* type) {
    for (const TypeSignature& s : kSignatures) {
        if (s.content == Content::Text && s.type == type)
            return true;
    }
    return false;
}
