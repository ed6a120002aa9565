#pragma once

#include <string>
#include <vector>

/// What the command line asked for. Options that were not given stay empty,
/// as do those given an empty value.
struct Options {
    std::string file;
    std::string subject;
    std::string recipients;
    std::string sender;
    std::string server;
    std::string reply_to;
    std::vector<std::string> attachments;  // in the order given
};

/// The most -attach options one mail takes.
constexpr size_t kMaxAttachments = 64;

enum class ParseResult { Run, Help, UsageError };

/// Reads `blat FILE -s SUBJECT -t RECIPIENTS -f SENDER -server HOST[:PORT]
/// -replyto ADDRESS -attach FILE...`, options in any order after FILE. Each
/// option takes the next argument as it is, even when empty or starting
/// with "-", so that no value can become an option. FILE and -t are
/// required; -attach may be given up to kMaxAttachments times, each with a
/// file name. An unknown option, one without its value, another option
/// given twice, an empty -attach or too many are usage errors, described in
/// `err`.
ParseResult parse_arguments(int argc, const char* const* argv, Options* out, std::string* err);

/// The short usage text printed for -h and after a usage error.
extern const char kUsage[];
