#pragma once

#include <string>

/// What the command line asked for. Options that were not given stay empty,
/// as do those given an empty value.
struct Options {
    std::string file;
    std::string subject;
    std::string recipients;
    std::string sender;
    std::string server;
    std::string reply_to;
};

enum class ParseResult { Run, Help, UsageError };

/// Reads `blat FILE -s SUBJECT -t RECIPIENTS -f SENDER -server HOST[:PORT]
/// -replyto ADDRESS`, options in any order after FILE. Each option takes the next argument as
/// it is, even when empty or starting with "-", so that no value can become
/// an option. FILE and -t are required; an option given twice, an unknown
/// option or one without its value is a usage error, described in `err`.
ParseResult parse_arguments(int argc, const char* const* argv, Options* out, std::string* err);

/// The short usage text printed for -h and after a usage error.
extern const char kUsage[];
