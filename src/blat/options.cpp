#include "blat/options.h"

#include <cstring>
#include <string>

const char kUsage[] =
    "usage: blat FILE -t RECIPIENTS [-s SUBJECT] [-f SENDER] [-server HOST[:PORT]] [-replyto ADDRESS]\n"
    "            [-attach FILE]...\n"
    "       blat -h\n"
    "Sends FILE as the body of a plain-text mail, with each -attach FILE attached.\n"
    "RECIPIENTS is a comma-separated list.\n"
    "Settings come from the settings file, key HKEY_LOCAL_MACHINE\\SOFTWARE\\Public Domain\\Blat.\n";

namespace {

struct OptionSlot {
    const char* name;
    std::string Options::*field;
    const char* when_missing;  // the usage error when a required option is not given
};

const OptionSlot kSlots[] = {
    {"-s", &Options::subject, nullptr},        {"-t", &Options::recipients, "no recipients given (-t)"},
    {"-f", &Options::sender, nullptr},         {"-server", &Options::server, nullptr},
    {"-replyto", &Options::reply_to, nullptr},
};
const size_t kSlotCount = sizeof kSlots / sizeof kSlots[0];

}  // namespace

ParseResult parse_arguments(int argc, const char* const* argv, Options* out, std::string* err) {
    *out = Options();
    if (argc < 2) {
        *err = "no message file given";
        return ParseResult::UsageError;
    }
    if (std::strcmp(argv[1], "-h") == 0)
        return ParseResult::Help;
    out->file = argv[1];

    bool given[kSlotCount] = {};
    for (int i = 2; i < argc; ++i) {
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
            out->attachments.push_back(argv[++i]);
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
        if (kSlots[slot].when_missing && !given[slot]) {
            *err = kSlots[slot].when_missing;
            return ParseResult::UsageError;
        }
    }
    return ParseResult::Run;
}
