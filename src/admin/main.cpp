/*
 * Reads the command line of tovanel-admin, checks it and runs one command. main fills an
 * AdminOptions from the arguments, picks the command's function, and refuses options or arguments
 * that do not suit it. Only then does it switch to the spool's owner and call the function, whose
 * result is the exit status. The commands rely on these checks and do not repeat all of them, so a
 * new option or command needs its rule here as well as its line in the usage text.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "admin/admin.h"
#include "common/build_config.h"

namespace {

// Goes to stdout for --help and, after the error, to stderr for a wrong call. The paths are macros
// joined in by the compiler as string literals, so they have to stay literals.
const char kUsage[] =
    "usage: tovanel-admin [--settings FILE] [--spool DIR] [--cgi-dir DIR] [--json] COMMAND\n"
    "\n"
    "  check [--strict] [--clamd-config FILE]\n"
    "                                check the settings and the spool before going live\n"
    "  list [--state S] [--since YYYY-MM-DD]\n"
    "                                one line per submission: time, file, state, recipients, subject\n"
    "  resend FILE... | --pending [--force]\n"
    "                                mail recorded submissions again, as the gateway would now\n"
    "  release FILE...               mail held submissions, as the gateway would have\n"
    "  held-report                   mail Held report to a summary of yesterday's and today's held submissions\n"
    "  rotate-key                    a new proof-of-work key: every challenge issued before fails\n"
    "  test-mail ADDRESS             send a test mail through blat with the gateway's settings\n"
    "  export [--format csv|jsonl] [--since YYYY-MM-DD] [--fields a,b,c] [--bom]\n"
    "                                every submission as a row of a spreadsheet, or a JSON object a line\n"
    "  purge [--older-than DAYS] [--include-pending] [--dry-run]\n"
    "                                remove submissions older than Keep days (not mailed, held: twice that)\n"
    "  erase ADDRESS [--yes]         list the submissions that hold an address; remove them with --yes\n"
    "\n"
    "--json writes one JSON object a line instead of text for people.\n"
    "Started as root it becomes the spool's owner first. Defaults: --settings from TOVANEL_SETTINGS "
    "or " TOVANEL_SETTINGS_PATH ", --spool " TOVANEL_SPOOL_DIR ", --cgi-dir " TOVANEL_CGI_DIR
    ".\n"
    "Exit statuses follow sysexits.h: 0 done, 64 usage, 65 a submission not resent, 66 no such file,\n"
    "69 blat failed, 73 not all removed, 75 not mailed, 77 spool refused, 78 settings not OK.\n"
    "See tovanel-admin(8).\n";

// Returns the status so that a caller can report and leave main in one statement.
int usage_error(const std::string& text) {
    fprintf(stderr, "tovanel-admin: %s\n%s", text.c_str(), kUsage);
    return kExitUsage;
}

// Checks the shape only, so 2024-99-99 passes. That is enough for its use: the date is compared as
// text with the first ten characters of a submission's time, and a fixed width with leading zeros
// makes text order the order of dates.
bool is_date(const std::string& text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (i != 4 && i != 7 && (text[i] < '0' || text[i] > '9'))
            return false;
    return true;
}

// At most four digits, so strtol cannot overflow: 9999 gets past the length and is refused by the
// range, 0030 is read as 30. Zero is refused because older_than == 0 stands for an option not
// given.
bool is_days(const std::string& text, long* days) {
    if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *days = std::strtol(text.c_str(), nullptr, 10);
    return *days >= 1 && *days <= 3650;
}

// The options of one command each, and the commands they are for.
bool option_fits(const std::string& command, const AdminOptions& options, std::string* problem) {
    // Whether an option was given is judged by its value differing from the default, not by its
    // presence on the command line. The commands are words with a blank on both sides.
    struct Use {
        bool given;
        const char* option;
        const char* commands;
    } uses[] = {
        {options.json, "--json", " check list resend test-mail "},
        {!options.since.empty(), "--since", " list export "},
        {options.format != "csv" || !options.fields.empty() || options.bom, "--format, --fields, --bom", " export "},
        {options.older_than != 0 || options.include_pending || options.dry_run,
         "--older-than, --include-pending, --dry-run", " purge "},
        {options.yes, "--yes", " erase "},
    };
    // The blanks make the search match whole words: ` list ` is found in ` list export `, whereas
    // a mere part of a command's name would not be. The first misfit is the one reported.
    for (const Use& use : uses)
        if (use.given && std::strstr(use.commands, (" " + command + " ").c_str()) == nullptr) {
            *problem = std::string(use.option) + ": not for " + command;
            return false;
        }
    return true;
}

}  // namespace

// Options may stand before or after the command, since the loop sorts each argument by itself and
// nothing is judged as a whole until it ends.
int main(int argc, char** argv) {
    AdminOptions options;
    options.spool = TOVANEL_SPOOL_DIR;
    options.cgi_dir = TOVANEL_CGI_DIR;
    std::string command;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the next argument as the value and moves i past it, so the loop does not read it
        // again as a command or option. It is taken as it stands, even if it starts with a dash.
        // False means the line ended first.
        auto value = [&](std::string* out) {
            if (i + 1 >= argc)
                return false;
            *out = argv[++i];
            return true;
        };
        std::string settings;
        // --help and --version leave at once, with no command needed and whatever follows them
        // unread.
        if (arg == "--help" || arg == "-h") {
            fputs(kUsage, stdout);
            return kExitOk;
        } else if (arg == "--version") {
            printf("tovanel-admin %s\n", TOVANEL_VERSION);
            return kExitOk;
        } else if (arg == "--settings") {
            if (!value(&settings))
                return usage_error("--settings needs a file");
            // Handed on through the environment; the 1 lets the option win over a TOVANEL_SETTINGS
            // that is already set. The path is made absolute because some commands change folder
            // before the settings are read.
            setenv("TOVANEL_SETTINGS", absolute_path(settings).c_str(), 1);
        } else if (arg == "--spool") {
            if (!value(&options.spool))
                return usage_error("--spool needs a folder");
            // The commands that run blat move to the CGI folder first, and
            // blat reads the settings from there.
            options.spool = absolute_path(options.spool);
        } else if (arg == "--cgi-dir") {
            if (!value(&options.cgi_dir))
                return usage_error("--cgi-dir needs a folder");
        } else if (arg == "--clamd-config") {
            if (!value(&options.clamd_config))
                return usage_error("--clamd-config needs a file");
        } else if (arg == "--strict") {
            options.strict = true;
        } else if (arg == "--force") {
            options.force = true;
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "--pending") {
            options.pending = true;
        } else if (arg == "--state") {
            if (!value(&options.state))
                return usage_error("--state needs a state");
        } else if (arg == "--format") {
            if (!value(&options.format) || (options.format != "csv" && options.format != "jsonl"))
                return usage_error("--format needs csv or jsonl");
        } else if (arg == "--fields") {
            // An empty list is refused because an empty fields means that the option was not
            // given.
            if (!value(&options.fields) || options.fields.empty())
                return usage_error("--fields needs field names, separated by commas");
        } else if (arg == "--bom") {
            options.bom = true;
        } else if (arg == "--older-than") {
            std::string days;
            if (!value(&days) || !is_days(days, &options.older_than))
                return usage_error("--older-than needs days, 1 to 3650");
        } else if (arg == "--include-pending") {
            options.include_pending = true;
        } else if (arg == "--dry-run") {
            options.dry_run = true;
        } else if (arg == "--yes") {
            options.yes = true;
        } else if (arg == "--since") {
            if (!value(&options.since))
                return usage_error("--since needs a date as YYYY-MM-DD or yesterday");
            // Turned into a real date here, so that the commands only ever see YYYY-MM-DD; the
            // result then passes the same check as a date typed in.
            if (options.since == "yesterday")
                options.since = local_date(1);
            if (!is_date(options.since))
                return usage_error("--since needs a date as YYYY-MM-DD or yesterday");
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A lone dash is no option: it falls through to the branches below and counts as a
            // command or an argument.
            return usage_error("unknown option " + quoted(arg));
        } else if (command.empty()) {
            // The first bare word is the command, and later ones are its arguments in the order
            // given.
            command = arg;
        } else {
            options.arguments.push_back(arg);
        }
    }
    // Only chosen here and called at the very end, so that no command starts before the whole line
    // is checked and the user is switched.
    int (*run)(const AdminOptions&) = nullptr;
    if (command == "check")
        run = run_check;
    else if (command == "list")
        run = run_list;
    else if (command == "resend")
        run = run_resend;
    else if (command == "release")
        run = run_release;
    else if (command == "held-report")
        run = run_held_report;
    else if (command == "rotate-key")
        run = run_rotate_key;
    else if (command == "test-mail")
        run = run_test_mail;
    else if (command == "export")
        run = run_export;
    else if (command == "purge")
        run = run_purge;
    else if (command == "erase")
        run = run_erase;
    else
        return usage_error(command.empty() ? "no command" : "unknown command " + quoted(command));
    // Refuses both and neither: with --pending and files the test is true == true, with none of
    // them false == false. Exactly one of the two gets through.
    if (command == "resend" && options.pending == !options.arguments.empty())
        return usage_error("resend takes message files or --pending");
    if (command == "release" && (options.arguments.empty() || options.pending || options.force))
        return usage_error("release takes message files");
    if (options.json && (command == "held-report" || command == "rotate-key"))
        return usage_error("--json is not for " + command);
    if (command == "test-mail" && options.arguments.size() != 1)
        return usage_error("test-mail takes one address");
    // run_erase reads arguments[0] without looking at the count, so exactly one has to be ensured
    // here.
    if (command == "erase" && options.arguments.size() != 1)
        return usage_error("erase takes one address");
    std::string problem;
    if (!option_fits(command, options, &problem))
        return usage_error(problem);
    // option_fits has already tied --bom to export, so what is left to refuse is export as JSON
    // lines.
    if (options.bom && options.format != "csv")
        return usage_error("--bom is for CSV");
    // The four commands named here take bare words and had their count checked above. For the
    // others a stray word is an error, not ignored: `purge 30` must not run as a plain purge.
    if (command != "resend" && command != "release" && command != "test-mail" && command != "erase" &&
        !options.arguments.empty())
        return usage_error(command + " takes no " + quoted(options.arguments[0]));
    std::string why;
    // Comes after the checks, so a mistyped call ends before the user is changed, and before run,
    // so that the command works with the rights of the spool's owner.
    int switched = become_spool_owner(options.spool, &why);
    if (switched != kExitOk) {
        // check reports a refused spool among its findings, and reads the
        // settings as root instead.
        if (command != "check") {
            fprintf(stderr, "tovanel-admin: %s\n", why.c_str());
            return switched;
        }
        int status = run(options);
        // A refused spool must not end in status 0, even if the rest was in order; a worse finding
        // of check's own keeps its status.
        return status == kExitOk ? kExitConfig : status;
    }
    return run(options);
}
