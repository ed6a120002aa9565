/*
 * Turns blat's command line into an Options record and checks the names and types given to
 * attachments. parse_arguments walks the arguments once: the attachment options are handled by
 * their own branches, since they build up a list, while the single-value options go through a
 * table that maps each name to the field it fills. The two checkers return null for an acceptable
 * value or a phrase that the parser appends to the quoted value to form its message. The first
 * error ends the parse, and required options are checked after the walk.
 */
#include "blat/options.h"

#include <cstring>
#include <string>

const char kUsage[] =
    "usage: blat FILE -t RECIPIENTS [-s SUBJECT] [-f SENDER] [-server HOST[:PORT]] [-replyto ADDRESS]\n"
    "            [-attach FILE [-attachname NAME] [-attachtype TYPE]]...\n"
    "       blat -h\n"
    "Sends FILE as the body of a plain-text mail, with each -attach FILE attached,\n"
    "under its own name or the NAME of the -attachname after it, as the TYPE of\n"
    "the -attachtype after it or the type its name's extension names.\n"
    "RECIPIENTS is a comma-separated list.\n"
    "Settings come from the settings file, key HKEY_LOCAL_MACHINE\\SOFTWARE\\Public Domain\\Blat.\n";

namespace {

struct OptionSlot {
    const char* name;
    // A pointer to member, so one piece of parsing code can store into whichever field the matched
    // row names.
    std::string Options::*field;
    const char* when_missing;  // the usage error when a required option is not given
};

const OptionSlot kSlots[] = {
    {"-s", &Options::subject, nullptr},        {"-t", &Options::recipients, "no recipients given (-t)"},
    {"-f", &Options::sender, nullptr},         {"-server", &Options::server, nullptr},
    {"-replyto", &Options::reply_to, nullptr},
};
const size_t kSlotCount = sizeof kSlots / sizeof kSlots[0];

// The length of the valid UTF-8 sequence at `text`, or 0 when none starts
// there; `code_point` gets its value.
size_t utf8_sequence(const unsigned char* text, size_t left, unsigned long* code_point) {
    unsigned char lead = text[0];
    // The lead byte alone fixes the length: 0x41 gives 1, 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives
    // 4. Continuation bytes (0x80 to 0xBF) cannot start a sequence and give 0.
    size_t length = lead < 0x80 ? 1 : lead < 0xC2 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 0;
    // Checked before the continuation bytes are read, so a sequence cut off by the end of the text
    // is refused without reading past it.
    if (length == 0 || length > left)
        return 0;
    // The shift leaves a mask for the payload bits of the lead: 0x1F for two bytes, 0x0F for
    // three, 0x07 for four. For C3 A9 the lead yields 3, and the loop makes it 3 << 6 | 0x29 =
    // 0xE9.
    unsigned long value = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((text[i] & 0xC0) != 0x80)
            return 0;
        value = value << 6 | (text[i] & 0x3F);
    }
    // The two-byte overlong forms fell out with their leads C0 and C1; the
    // longer ones, surrogates and values past U+10FFFF name no character.
    static const unsigned long kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    // E0 80 80 decodes to 0, below the 0x800 that three bytes must reach, and F4 90 80 80 decodes
    // to 0x110000; both are refused here.
    if (value < kLeast[length] || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF)
        return 0;
    *code_point = value;
    return length;
}

}  // namespace

const char* attachment_name_problem(const std::string& name) {
    if (name.empty())
        return "is empty";
    const unsigned char* text = reinterpret_cast<const unsigned char*>(name.data());
    for (size_t at = 0; at < name.size();) {
        unsigned long c = 0;
        size_t length = utf8_sequence(text + at, name.size() - at, &c);
        if (length == 0)
            return "is not valid UTF-8";
        // Compares the decoded code point, not raw bytes: C3 89 is U+00C9 and passes, although its
        // second byte lies between 0x80 and 0x9F.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
            return "holds a control character";
        if (c == '"' || c == '\\' || c == '/')
            return "holds a quote, a backslash or a slash";
        at += length;
    }
    return nullptr;
}

const char* attachment_type_problem(const std::string& type) {
    static const size_t kMostType = 127;
    if (type.empty() || type.size() > kMostType)
        return "is not 1 to 127 bytes";
    size_t slash = type.find('/');
    // Only the first slash is located here; in "a/b/c" the second one fails in the loop below,
    // because its index differs from `slash`.
    if (slash == 0 || slash == std::string::npos || slash + 1 == type.size())
        return "is not TYPE/SUBTYPE";
    for (size_t i = 0; i < type.size(); ++i) {
        char c = type[i];
        bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     std::strchr("!#$&-^_.+", c) != nullptr;
        if (!token && !(c == '/' && i == slash))
            return "holds a byte that a MIME type cannot";
    }
    return nullptr;
}

ParseResult parse_arguments(int argc, const char* const* argv, Options* out, std::string* err) {
    *out = Options();
    if (argc < 2) {
        *err = "no message file given";
        return ParseResult::UsageError;
    }
    if (std::strcmp(argv[1], "-h") == 0)
        return ParseResult::Help;
    // Taken without a look at its form: in "blat -t a@b" the file becomes "-t", and "a@b" is then
    // reported as an unknown option.
    out->file = argv[1];

    // Tracks presence apart from the value, since an empty value is legal: a second -s is refused
    // even when the first one was "".
    bool given[kSlotCount] = {};
    for (int i = 2; i < argc; ++i) {
        // Reached only where an option is expected. In "-s -h" the -h has already been consumed as
        // the subject.
        if (std::strcmp(argv[i], "-h") == 0)
            return ParseResult::Help;
        if (std::strcmp(argv[i], "-attach") == 0) {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                *err = "option -attach needs a file name";
                return ParseResult::UsageError;
            }
            if (out->attachments.size() == kMaxAttachments) {
                *err = "more than " + std::to_string(kMaxAttachments) + " attachments";
                return ParseResult::UsageError;
            }
            out->attachments.push_back(AttachOption{argv[++i], std::string(), std::string()});
            continue;
        }
        if (std::strcmp(argv[i], "-attachname") == 0) {
            if (out->attachments.empty()) {
                *err = "option -attachname without an -attach before it";
                return ParseResult::UsageError;
            }
            // An empty name can stand for "not given yet" because attachment_name_problem refuses
            // empty names, so a stored one is never empty.
            if (!out->attachments.back().name.empty()) {
                *err = "option -attachname given twice for one attachment";
                return ParseResult::UsageError;
            }
            if (i + 1 >= argc) {
                *err = "option -attachname needs a name";
                return ParseResult::UsageError;
            }
            // The increment moves `i` onto the value, so argv[i] below is the name itself, both in
            // the message and in the assignment.
            const char* problem = attachment_name_problem(argv[++i]);
            if (problem) {
                *err = std::string("-attachname \"") + argv[i] + "\" " + problem;
                return ParseResult::UsageError;
            }
            out->attachments.back().name = argv[i];
            continue;
        }
        if (std::strcmp(argv[i], "-attachtype") == 0) {
            if (out->attachments.empty()) {
                *err = "option -attachtype without an -attach before it";
                return ParseResult::UsageError;
            }
            if (!out->attachments.back().type.empty()) {
                *err = "option -attachtype given twice for one attachment";
                return ParseResult::UsageError;
            }
            if (i + 1 >= argc) {
                *err = "option -attachtype needs a type";
                return ParseResult::UsageError;
            }
            const char* problem = attachment_type_problem(argv[++i]);
            if (problem) {
                *err = std::string("-attachtype \"") + argv[i] + "\" " + problem;
                return ParseResult::UsageError;
            }
            out->attachments.back().type = argv[i];
            continue;
        }
        size_t slot = 0;
        while (slot < kSlotCount && std::strcmp(argv[i], kSlots[slot].name) != 0)
            ++slot;
        if (slot == kSlotCount) {
            *err = std::string("unknown option \"") + argv[i] + "\"";
            return ParseResult::UsageError;
        }
        if (given[slot]) {
            *err = std::string("option ") + kSlots[slot].name + " given twice";
            return ParseResult::UsageError;
        }
        if (i + 1 >= argc) {
            *err = std::string("option ") + kSlots[slot].name + " needs a value";
            return ParseResult::UsageError;
        }
        given[slot] = true;
        out->*kSlots[slot].field = argv[++i];
    }
    for (size_t slot = 0; slot < kSlotCount; ++slot) {
        // Tests presence only, so -t with an empty value passes here and leaves `recipients` empty
        // for the caller to deal with.
        if (kSlots[slot].when_missing && !given[slot]) {
            *err = kSlots[slot].when_missing;
            return ParseResult::UsageError;
        }
    }
    return ParseResult::Run;
}
