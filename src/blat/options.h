#pragma once

#include <string>
#include <vector>

/// One -attach: the file, the name it goes under in the mail when an
/// -attachname follows, and its type when an -attachtype does (each empty
/// when none does).
struct AttachOption {
    std::string path;
    std::string name;
    std::string type;
};

/// What the command line asked for. Options that were not given stay empty,
/// as do those given an empty value.
struct Options {
    std::string file;
    std::string subject;
    std::string recipients;
    std::string sender;
    std::string server;
    std::string reply_to;
    std::vector<AttachOption> attachments;  // in the order given
};

/// The most -attach options one mail takes.
constexpr size_t kMaxAttachments = 64;

enum class ParseResult { Run, Help, UsageError };

/// Reads `blat FILE -s SUBJECT -t RECIPIENTS -f SENDER -server HOST[:PORT]
/// -replyto ADDRESS -attach FILE [-attachname NAME] [-attachtype TYPE]...`,
/// options in any order
/// after FILE. Each option takes the next argument as it is, even when empty
/// or starting with "-", so that no value can become an option. FILE and -t
/// are required; -attach may be given up to kMaxAttachments times, each with
/// a file name; -attachname names the attachment of the last -attach before
/// it, and -attachtype gives its MIME type. An unknown option, one without its value, another option given twice,
/// an empty -attach or too many, an -attachname with no -attach before it or
/// a second one for the same attachment, a name that
/// `attachment_name_problem` refuses, and the same for -attachtype and
/// `attachment_type_problem`, are usage errors, described in `err`.
ParseResult parse_arguments(int argc, const char* const* argv, Options* out, std::string* err);

/// Why `name` cannot be an -attachname, or null when it can: it must be
/// valid UTF-8 (no overlong forms, surrogates or code points past U+10FFFF),
/// not empty, without control characters (C0, DEL, and C1 U+0080 to
/// U+009F), `"`, `\` or `/`. The mail names the file as given; whoever
/// passes it may have taken it from a stranger.
const char* attachment_name_problem(const std::string& name);

/// Why `type` cannot be an -attachtype, or null when it can: a MIME type
/// `TYPE/SUBTYPE` of at most 127 bytes, each part one or more letters,
/// digits or `!#$&-^_.+`, so that it can stand in a header as it is.
const char* attachment_type_problem(const std::string& type);

/// The short usage text printed for -h and after a usage error.
extern const char kUsage[];
