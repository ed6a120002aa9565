/*
 * Checks the path from command line to delivery plan without contacting a mail server.
 * parse_arguments turns argv into an Options, small checks judge single strings such as addresses,
 * attachment names and servers, and make_plan merges the Options with Settings into a Plan or
 * returns a nonzero exit code with a reason. The string checks return null for accepted text and a
 * short phrase for refused text. Larger tests are tables whose rows run under SCOPED_TRACE with
 * fresh output objects, so a failure names its row and one row cannot affect the next.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "blat/options.h"
#include "blat/plan.h"

namespace {

// Puts a program name at index 0, where a real argv has one, so callers list just the arguments.
// The vector is taken by value, so the insertion leaves the caller's copy alone, and the
// attachment limit test can extend and reuse its list. Unlike main's argv, this array has no null
// pointer at its end: parse_arguments must stop at argc, or the rows that end in an option without
// its value would read past the vector.
ParseResult parse(std::vector<const char*> args, Options* options, std::string* err) {
    args.insert(args.begin(), "blat");
    return parse_arguments(static_cast<int>(args.size()), args.data(), options, err);
}

// An option consumes the next argument even when that looks like an option itself. Here -f takes
// the first "-t", the second "-t" takes "-s", and the next "-s" takes "-h". The last argument is
// therefore a subject and not a request for help, and the result is Run.
TEST(BlatArguments, EachOptionTakesTheNextArgumentVerbatim) {
    Options o;
    std::string err;
    ASSERT_EQ(parse({"/tmp/msg.txt", "-server", "", "-f", "-t", "-t", "-s", "-s", "-h"}, &o, &err), ParseResult::Run)
        << err;
    EXPECT_EQ(o.file, "/tmp/msg.txt");
    // An empty argument still counts as the value. If it were skipped, -server would swallow "-f"
    // and each later pair would shift by one.
    EXPECT_EQ(o.server, "");
    EXPECT_EQ(o.sender, "-t");
    EXPECT_EQ(o.recipients, "-s");
    EXPECT_EQ(o.subject, "-h");
}

TEST(BlatArguments, OptionsInAnyOrderAfterTheFile) {
    Options o;
    std::string err;
    ASSERT_EQ(
        parse({"m.txt", "-replyto", "bob@y", "-t", "a@x", "-s", "Hi there", "-f", "me@x", "-server", "10.0.0.1:25"}, &o,
              &err),
        ParseResult::Run);
    EXPECT_EQ(o.recipients, "a@x");
    EXPECT_EQ(o.subject, "Hi there");
    EXPECT_EQ(o.sender, "me@x");
    // The port stays part of the text at this stage; splitting and range checks come later, when
    // the plan is made.
    EXPECT_EQ(o.server, "10.0.0.1:25");
    EXPECT_EQ(o.reply_to, "bob@y");
}

// Where -h stands as an option, it wins over the run even after a valid recipient, and also
// without a file. The attachment rows show that -attachname and -attachtype need an earlier
// -attach and may be given once for each attachment; putting "-t a" between two names does not
// make the second one acceptable. Bad names and types are refused here already, before a plan
// exists.
TEST(BlatArguments, HelpAndUsageErrors) {
    // The arguments leave out the program name, which parse adds, so the empty list stands for a
    // call with argc 1.
    struct Case {
        const char* name;
        std::vector<const char*> args;
        ParseResult want;
    } cases[] = {
        {"help alone", {"-h"}, ParseResult::Help},
        {"help among the options", {"m.txt", "-t", "a", "-h"}, ParseResult::Help},
        {"nothing at all", {}, ParseResult::UsageError},
        {"no recipients", {"m.txt", "-s", "x"}, ParseResult::UsageError},
        {"unknown option", {"m.txt", "-t", "a", "-q", "x"}, ParseResult::UsageError},
        {"option without its value", {"m.txt", "-t"}, ParseResult::UsageError},
        {"option given twice", {"m.txt", "-t", "a", "-t", "b"}, ParseResult::UsageError},
        {"-replyto given twice", {"m.txt", "-t", "a", "-replyto", "b@x", "-replyto", "c@x"}, ParseResult::UsageError},
        {"-replyto without its value", {"m.txt", "-t", "a", "-replyto"}, ParseResult::UsageError},
        {"-attach without its value", {"m.txt", "-t", "a", "-attach"}, ParseResult::UsageError},
        {"-attach with an empty name", {"m.txt", "-t", "a", "-attach", ""}, ParseResult::UsageError},
        {"-attachname before any -attach",
         {"m.txt", "-t", "a", "-attachname", "x.txt", "-attach", "f"},
         ParseResult::UsageError},
        {"-attachname twice for one attachment",
         {"m.txt", "-t", "a", "-attach", "f", "-attachname", "x", "-attachname", "y"},
         ParseResult::UsageError},
        {"-attachname twice with another option between",
         {"m.txt", "-attach", "f", "-attachname", "x", "-t", "a", "-attachname", "y"},
         ParseResult::UsageError},
        {"-attachname without its value", {"m.txt", "-t", "a", "-attach", "f", "-attachname"}, ParseResult::UsageError},
        {"-attachname with an empty name",
         {"m.txt", "-t", "a", "-attach", "f", "-attachname", ""},
         ParseResult::UsageError},
        {"-attachname with a path",
         {"m.txt", "-t", "a", "-attach", "f", "-attachname", "../x.txt"},
         ParseResult::UsageError},
        {"-attachname in Latin-1",
         {"m.txt", "-t", "a", "-attach", "f", "-attachname", "K\xf6ln.txt"},
         ParseResult::UsageError},
        {"-attachtype before any -attach",
         {"m.txt", "-t", "a", "-attachtype", "image/png", "-attach", "f"},
         ParseResult::UsageError},
        {"-attachtype twice for one attachment",
         {"m.txt", "-t", "a", "-attach", "f", "-attachtype", "image/png", "-attachtype", "text/plain"},
         ParseResult::UsageError},
        {"-attachtype without its value", {"m.txt", "-t", "a", "-attach", "f", "-attachtype"}, ParseResult::UsageError},
        {"-attachtype empty", {"m.txt", "-t", "a", "-attach", "f", "-attachtype", ""}, ParseResult::UsageError},
        {"-attachtype without a subtype",
         {"m.txt", "-t", "a", "-attach", "f", "-attachtype", "image/"},
         ParseResult::UsageError},
        {"-attachtype without a slash",
         {"m.txt", "-t", "a", "-attach", "f", "-attachtype", "png"},
         ParseResult::UsageError},
        {"-attachtype with a line end that would add a header",
         {"m.txt", "-t", "a", "-attach", "f", "-attachtype", "text/plain\r\nBcc: x@y"},
         ParseResult::UsageError},
        {"-attachtype with a parameter",
         {"m.txt", "-t", "a", "-attach", "f", "-attachtype", "text/plain; charset=utf-8"},
         ParseResult::UsageError},
        {"-attachtype with two slashes",
         {"m.txt", "-t", "a", "-attach", "f", "-attachtype", "a/b/c"},
         ParseResult::UsageError},
        {"options are case-sensitive", {"m.txt", "-T", "a"}, ParseResult::UsageError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Options o;
        std::string err;
        EXPECT_EQ(parse(c.args, &o, &err), c.want);
        // Ties the message to the result in both directions: a usage error must explain itself,
        // and a request for help must leave err empty.
        EXPECT_EQ(err.empty(), c.want != ParseResult::UsageError) << "err: " << err;
    }
}

// -attach may be repeated, while a second -t is a usage error. Paths keep their command line
// order, and the second -attach takes "-t" as its path, so the recipient is still the "x" given
// earlier.
TEST(BlatArguments, AttachmentsInOrderUpToTheLimit) {
    Options o;
    std::string err;
    ASSERT_EQ(parse({"m.txt", "-attach", "a.pdf", "-t", "x", "-attach", "-t", "-attach", "dir/b c.png"}, &o, &err),
              ParseResult::Run)
        << err;
    std::vector<std::string> paths;
    for (const AttachOption& a : o.attachments) {
        paths.push_back(a.path);
        // Without -attachname the name stays empty; the parser does not fill it in from the path.
        EXPECT_EQ(a.name, "") << a.path;
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"a.pdf", "-t", "dir/b c.png"}));
    EXPECT_EQ(o.recipients, "x");

    std::vector<const char*> args = {"m.txt", "-t", "x"};
    // The same path is used for each attachment on purpose of counting: repeats are not merged, so
    // the list really reaches kMaxAttachments.
    for (size_t i = 0; i < kMaxAttachments; ++i) {
        args.push_back("-attach");
        args.push_back("f");
    }
    // The Options object still holds three attachments from the first parse. The exact count below
    // holds only if parse_arguments starts afresh; appending to the old list would go over the
    // limit.
    ASSERT_EQ(parse(args, &o, &err), ParseResult::Run) << err;
    EXPECT_EQ(o.attachments.size(), kMaxAttachments);
    args.push_back("-attach");
    args.push_back("f");
    EXPECT_EQ(parse(args, &o, &err), ParseResult::UsageError);
    // The number is written out here, while the loop uses kMaxAttachments, so a changed limit
    // needs this text looked at too.
    EXPECT_NE(err.find("more than 64 attachments"), std::string::npos) << err;
}

// A name belongs to the most recent -attach, however many other options lie between: "-s S" comes
// between c.txt and its name. b.txt is followed by another -attach before a name appears, so its
// name stays empty instead of taking the next one. The value "-t" is again plain text, and the
// UTF-8 bytes of the first name arrive unchanged.
TEST(BlatArguments, EachAttachNameGoesWithTheLastAttachBeforeIt) {
    Options o;
    std::string err;
    ASSERT_EQ(parse({"m.txt", "-attach", "a.pdf", "-attachname", "Angebot-K\xc3\xb6ln.pdf", "-t", "x", "-attach",
                     "b.txt", "-attach", "c.txt", "-s", "S", "-attachname", "-t"},
                    &o, &err),
              ParseResult::Run)
        << err;
    ASSERT_EQ(o.attachments.size(), 3u);
    const std::pair<std::string, std::string> want[] = {
        {"a.pdf", "Angebot-K\xc3\xb6ln.pdf"}, {"b.txt", ""}, {"c.txt", "-t"}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(o.attachments[i].path, want[i].first);
        EXPECT_EQ(o.attachments[i].name, want[i].second) << o.attachments[i].path;
    }
    EXPECT_EQ(o.recipients, "x");
    EXPECT_EQ(o.subject, "S");
}

// Types follow the same rule as names and are tracked apart from them: c.png gets both, a.bin just
// a type and b.txt neither.
TEST(BlatArguments, EachAttachTypeGoesWithTheLastAttachBeforeIt) {
    Options o;
    std::string err;
    ASSERT_EQ(parse({"m.txt", "-attach", "a.bin", "-attachtype", "application/vnd.oasis.opendocument.text", "-t", "x",
                     "-attach", "b.txt", "-attach", "c.png", "-attachname", "C.png", "-attachtype", "image/png"},
                    &o, &err),
              ParseResult::Run)
        << err;
    ASSERT_EQ(o.attachments.size(), 3u);
    const char* want[] = {"application/vnd.oasis.opendocument.text", "", "image/png"};
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(o.attachments[i].type, want[i]) << o.attachments[i].path;
    EXPECT_EQ(o.attachments[2].name, "C.png");
    // The boundary is 127 bytes with the slash counted: "a/" is 2 and the subtype 125. One more
    // byte makes 128 and is refused.
    std::string longest = "a/" + std::string(125, 'b');
    EXPECT_EQ(attachment_type_problem(longest), nullptr);
    EXPECT_NE(attachment_type_problem(longest + "b"), nullptr);
}

// The check has to work on decoded characters and not on single bytes. The bytes C2 80 form a
// valid character that is a control, while a lone 80 is invalid UTF-8. The overlong rows, such as
// C0 AF, would yield 2F, a slash, in a lax decoder; they must be reported as invalid instead.
// Likewise ED A0 80 would give the surrogate D800, and F4 90 80 80 would give 110000, one past the
// last code point.
TEST(BlatAttachmentNames, CleanUtf8WithoutControlsQuotesBackslashesOrSlashes) {
    const char* control = "holds a control character";
    const char* invalid = "is not valid UTF-8";
    const char* quoting = "holds a quote, a backslash or a slash";
    // The text of the U+00A0 row is split into two literals because "b" is a hex digit and would
    // otherwise become part of the \xa0 escape. The CR LF row also contains a slash, yet expects
    // the control character to be the reported problem.
    struct Case {
        const char* name;
        std::string text;
        const char* want;  // null when the name is taken
    } cases[] = {
        {"ASCII with spaces and punctuation", "my report (final); v2.pdf", nullptr},
        {"two-byte UTF-8", "Angebot-K\xc3\xb6ln.txt", nullptr},
        {"three-byte UTF-8", "\xe6\x97\xa5\xe6\x9c\xac.txt", nullptr},
        {"four-byte UTF-8", "\xf0\x9f\x98\x80.png", nullptr},
        {"U+00A0, just past the C1 controls",
         "a\xc2\xa0"
         "b",
         nullptr},
        {"U+10FFFF, the last code point", "\xf4\x8f\xbf\xbf", nullptr},
        {"a leading dash", "-t", nullptr},
        {"empty", "", "is empty"},
        {"a tab", "a\tb.txt", control},
        {"CR LF", "a\r\nContent-Type: text/html", control},
        {"ESC", "a\x1b[31m.txt", control},
        {"DEL", "a\x7f.txt", control},
        {"U+0080, the first C1 control", "a\xc2\x80.txt", control},
        {"U+0085, next line", "a\xc2\x85.txt", control},
        {"U+009F, the last C1 control", "a\xc2\x9f.txt", control},
        {"a quote", "say \"hi\".txt", quoting},
        {"a backslash", "a\\b.txt", quoting},
        {"a slash", "dir/b.txt", quoting},
        {"Latin-1", "K\xf6ln.txt", invalid},
        {"a lone continuation byte", "a\x80", invalid},
        {"a sequence cut at the end", "a\xc3", invalid},
        {"a sequence cut by ASCII", "a\xe6\x97.txt", invalid},
        {"an overlong two-byte slash", "a\xc0\xaf", invalid},
        {"an overlong three-byte form", "a\xe0\x80\xaf", invalid},
        {"an overlong four-byte form", "a\xf0\x80\x80\xaf", invalid},
        {"a surrogate", "a\xed\xa0\x80", invalid},
        {"past U+10FFFF", "a\xf4\x90\x80\x80", invalid},
        {"a lead byte that never starts UTF-8", "a\xf8\x88\x80\x80\x80", invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const char* got = attachment_name_problem(c.text);
        // EXPECT_STREQ compares the characters, not the pointers, and treats two nulls as equal,
        // so one line covers accepted and refused names.
        EXPECT_STREQ(got, c.want);
    }
}

// An address ends up inside an SMTP command, so a line end would begin another command and ">"
// would close the path early. A bare local name passes, since the local domain is added elsewhere.
// The length limit is 254 bytes: "@example.org" is 12, so 242 letters fit and 243 do not. A dash
// is refused at the start but accepted inside.
TEST(BlatAddresses, WhatMayReachTheEnvelope) {
    struct Case {
        const char* name;
        std::string address;
        bool ok;
    } cases[] = {
        {"plain", "webmaster@example.org", true},
        {"bare local name", "webmaster", true},
        {"254 bytes", std::string(242, 'a') + "@example.org", true},
        {"255 bytes", std::string(243, 'a') + "@example.org", false},
        {"empty", "", false},
        {"CR LF smuggles a command", "a@x\r\nRCPT TO:<b@y>", false},
        {"lone LF", "a@x\nb", false},
        {"NUL-free control byte", "a\x01@x", false},
        {"DEL", "a\x7f@x", false},
        {"tab", "a\t@x", false},
        {"angle bracket closes the path", "a@x> SIZE=1", false},
        {"opening bracket", "<a@x", false},
        {"leading dash", "-oi@x", false},
        {"dash inside is fine", "a-b@x", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const char* problem = address_problem(c.address);
        // Compares acceptance alone, so the wording of a refusal can change without touching this
        // table.
        EXPECT_EQ(problem == nullptr, c.ok) << "problem: " << (problem ? problem : "none");
    }
}

// Trimming removes spaces and tabs but keeps CR and LF, so that the address check still sees and
// refuses them. Empty entries are kept for the same reason: "a,,b" gives three entries, and an
// empty string gives one empty entry instead of an empty list, which make_plan can then reject.
TEST(BlatAddresses, RecipientsSplitAtCommasAndTrimmed) {
    EXPECT_EQ(split_recipients(" a@x ,\tb@y,c "), (std::vector<std::string>{"a@x", "b@y", "c"}));
    EXPECT_EQ(split_recipients(""), (std::vector<std::string>{""}));
    EXPECT_EQ(split_recipients("a,,b"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(split_recipients("a\r\n,b"), (std::vector<std::string>{"a\r\n", "b"}));
}

// Port 0 in an accepted result means that the text named no port, which is why "host:0" has to be
// refused. Bare IPv6 addresses come back in brackets, and their last group is not mistaken for a
// port: "2001:db8::5" has port 0, not 5. Ports must be plain digits up to 65535, so a sign or
// trailing letter fails. Names outside ASCII are refused, but their "xn--" form is accepted.
TEST(BlatServer, HostAndPort) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
    } cases[] = {
        {"127.0.0.1", true, "127.0.0.1", 0},
        {"127.0.0.1:2525", true, "127.0.0.1", 2525},
        {"mail.example.org:587", true, "mail.example.org", 587},
        {"[::1]:25", true, "[::1]", 25},
        {"[::1]", true, "[::1]", 0},
        {"::1", true, "[::1]", 0},
        {"2001:db8::5", true, "[2001:db8::5]", 0},
        {"", false, "", 0},
        {"host:", false, "", 0},
        {"host:0", false, "", 0},
        {"host:65536", false, "", 0},
        {"host:+25", false, "", 0},
        {"host:25x", false, "", 0},
        {"user@host", false, "", 0},
        {"host/path", false, "", 0},
        {"host?x", false, "", 0},
        {"-host", false, "", 0},
        {"mail_1.example.org", false, "", 0},
        {"m\xc3\xa4il.example.org", false, "", 0},
        {"m\xc3\xa4il.example.org:25", false, "", 0},
        {"xn--mil-dla.example.org", true, "xn--mil-dla.example.org", 0},
        {"ho st", false, "", 0},
        {"[::1]x", false, "", 0},
        {"[zz::1]", false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string host;
        // Starts at a value no row expects, so the rows wanting 0 prove that parse_server wrote
        // the port.
        int port = -1;
        ASSERT_EQ(parse_server(c.text, &host, &port), c.ok);
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        }
    }
}

// Each control byte, DEL included, becomes one "?", so CR LF turns into two and the text cannot
// break a line. The limit counts the bytes kept before the dots: "abcde" with limit 4 gives
// "abcd...", 7 bytes long.
TEST(BlatReport, ShownTextIsOneLineAndCut) {
    struct Case {
        const char* name;
        std::string text;
        size_t limit;
        std::string want;
    } cases[] = {
        {"plain", "mail.example.org", 200, "mail.example.org"},
        {"control bytes", "a\r\nb\tc\x7f", 200, "a??b?c?"},
        {"8-bit bytes stay", "gr\xc3\xbc\xc3\x9f", 200, "gr\xc3\xbc\xc3\x9f"},
        {"exactly the limit", "abcd", 4, "abcd"},
        {"over the limit", "abcde", 4, "abcd..."},
        {"empty", "", 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shown(c.text, c.limit), c.want);
    }
}

TEST(BlatServer, LoopbackWithoutALookup) {
    struct Case {
        const char* host;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true},        {"127.1.2.3", true},     {"[::1]", true},
        {"localhost", true},        {"LocalHost", true},     {"127.0.0.1.nip.io", false},
        {"127.example.org", false}, {"128.0.0.1", false},    {"10.0.0.1", false},
        {"127.0.0", false},         {"127.0.0.1000", false}, {"mail.example.org", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(is_loopback_host(c.host), c.loopback);
    }
}

// Leaves server and sender empty, so a test gets them from its Settings unless it sets them
// itself.
Options typical_options() {
    Options o;
    o.file = "m.txt";
    o.recipients = "webmaster";
    return o;
}

TEST(BlatPlan, SettingsFillWhatTheCommandLineLeavesEmpty) {
    Settings s;
    s.smtp_server = "mail.example.org";
    s.smtp_port = "587";
    s.sender = "forms";
    s.local_domain = "example.org";
    Plan plan;
    std::string err;
    Options o = typical_options();
    o.recipients = "webmaster, sales@example.net";
    ASSERT_EQ(make_plan(o, s, &plan, &err), 0) << err;
    EXPECT_EQ(plan.host, "mail.example.org");
    EXPECT_EQ(plan.port, 587);
    EXPECT_FALSE(plan.loopback);
    EXPECT_EQ(plan.tls, TlsMode::StartTls);
    EXPECT_EQ(plan.sender, "forms@example.org");
    EXPECT_EQ(plan.recipients, (std::vector<std::string>{"webmaster@example.org", "sales@example.net"}));
    EXPECT_EQ(plan.charset, "utf-8");
    EXPECT_EQ(plan.timeout_seconds, 60);
    EXPECT_EQ(plan.response_timeout_seconds, 30);
}

// The server is replaced as a whole. The 2500 belongs to the configured host and is dropped with
// it, so the port comes from smtp_port, 587. Loopback and TLS are then derived from the winning
// host, not from the configured one. With no local domain set, the bare recipient stays bare.
TEST(BlatPlan, TheCommandLineWins) {
    Settings s;
    s.smtp_server = "mail.example.org:2500";
    s.smtp_port = "587";
    s.sender = "forms@example.org";
    Options o = typical_options();
    o.server = "127.0.0.1";
    o.sender = "visitor@example.net";
    Plan plan;
    std::string err;
    ASSERT_EQ(make_plan(o, s, &plan, &err), 0) << err;
    EXPECT_EQ(plan.host, "127.0.0.1");
    EXPECT_EQ(plan.port, 587) << "a server without a port takes SMTP port";
    EXPECT_TRUE(plan.loopback);
    EXPECT_EQ(plan.tls, TlsMode::None);
    EXPECT_EQ(plan.sender, "visitor@example.net");
    EXPECT_EQ(plan.recipients, (std::vector<std::string>{"webmaster"}));
}

// The port is looked for in the server text, then in smtp_port, and last in the default for the
// TLS mode, 465 for smtps and 25 otherwise. An empty TLS setting means none on loopback and
// STARTTLS elsewhere; a given one overrides that and is matched without regard to case.
TEST(BlatPlan, PortsAndTls) {
    struct Case {
        const char* name;
        const char* server;
        const char* port;
        const char* tls;
        int want_port;
        TlsMode want_tls;
    } cases[] = {
        {"default port", "mail.example.org", "", "", 25, TlsMode::StartTls},
        {"port in the server wins", "mail.example.org:2525", "587", "", 2525, TlsMode::StartTls},
        {"loopback goes in the clear", "127.0.0.1", "", "", 25, TlsMode::None},
        {"none by choice", "mail.example.org", "", "None", 25, TlsMode::None},
        {"starttls on loopback", "127.0.0.1:2525", "", "STARTTLS", 2525, TlsMode::StartTls},
        {"smtps defaults to 465", "mail.example.org", "", "smtps", 465, TlsMode::Smtps},
        {"smtps with a port", "mail.example.org", "2465", "smtps", 2465, TlsMode::Smtps},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s;
        s.smtp_server = c.server;
        s.smtp_port = c.port;
        s.tls = c.tls;
        s.sender = "a@x";
        Plan plan;
        std::string err;
        ASSERT_EQ(make_plan(typical_options(), s, &plan, &err), 0) << err;
        EXPECT_EQ(plan.port, c.want_port);
        EXPECT_EQ(plan.tls, c.want_tls);
    }
}

// The code tells which side has to be corrected: 78 in the rows with unusable settings, 65 in
// those where an address from the Options is refused. One bad recipient refuses the whole message,
// even when another in the list is fine.
TEST(BlatPlan, RefusalsAndTheirExitCodes) {
    struct Case {
        const char* name;
        Settings settings;
        std::string recipients;
        std::string sender;
        int want;
    };
    Settings good;
    good.smtp_server = "127.0.0.1";
    good.sender = "forms@example.org";
    // Copies the working settings and changes the copy, so a row shows just what differs from
    // "fine" and good stays intact for the rest.
    auto with = [&](void (*change)(Settings*)) {
        Settings s = good;
        change(&s);
        return s;
    };
    Case cases[] = {
        {"fine", good, "webmaster", "", 0},
        {"no server anywhere", with([](Settings* s) { s->smtp_server = ""; }), "a", "", 78},
        {"server not a host", with([](Settings* s) { s->smtp_server = "a b"; }), "a", "", 78},
        {"port not a number", with([](Settings* s) { s->smtp_port = "twenty"; }), "a", "", 78},
        {"unknown TLS", with([](Settings* s) { s->tls = "yes"; }), "a", "", 78},
        {"no sender anywhere", with([](Settings* s) { s->sender = ""; }), "a", "", 78},
        {"bad local domain", with([](Settings* s) { s->local_domain = "ex ample"; }), "a", "", 78},
        {"underscore in the local domain", with([](Settings* s) { s->local_domain = "forms_1.example.org"; }), "a", "",
         78},
        {"underscore in the server name", with([](Settings* s) { s->smtp_server = "mail_1.example.org"; }), "a", "",
         78},
        {"server name not ASCII", with([](Settings* s) { s->smtp_server = "m\xc3\xa4il.example.org"; }), "a", "", 78},
        {"bad charset", with([](Settings* s) { s->charset = "utf-8\r\nX: y"; }), "a", "", 78},
        {"timeout zero", with([](Settings* s) { s->timeout = "0"; }), "a", "", 78},
        {"timeout negative", with([](Settings* s) { s->timeout = "-5"; }), "a", "", 78},
        {"login without password file", with([](Settings* s) { s->login = "u"; }), "a", "", 78},
        {"login in the clear over a network", with([](Settings* s) {
             // TLS has to be set to none explicitly, because an empty setting would choose
             // STARTTLS for this host and the login would not be in the clear.
             s->smtp_server = "mail.example.org";
             s->tls = "none";
             s->login = "u";
             s->password_file = "/p";
         }),
         "a", "", 78},
        {"login in the clear on loopback", with([](Settings* s) {
             // Also without TLS, since the host is loopback, but the password stays on the machine
             // and the plan is accepted.
             s->login = "u";
             s->password_file = "/p";
         }),
         "a", "", 0},
        {"recipient with CR LF", good, "a@x\r\nRCPT TO:<b@y>", "", 65},
        {"second recipient bad", good, "a@x, -b@y", "", 65},
        {"empty recipient list", good, "", "", 65},
        {"empty entry", good, "a@x,,b@y", "", 65},
        {"sender with a bracket", good, "a", "me>@x", 65},
        {"sender starting with a dash", good, "a", "-f@x", 65},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Options o = typical_options();
        o.recipients = c.recipients;
        o.sender = c.sender;
        Plan plan;
        std::string err;
        EXPECT_EQ(make_plan(o, c.settings, &plan, &err), c.want) << "err: " << err;
        EXPECT_EQ(err.empty(), c.want == 0) << "err: " << err;
        // Several rows put CR LF into the input, so a reason that quotes the bad text has to
        // replace its line ends first.
        EXPECT_EQ(err.find_first_of("\r\n"), std::string::npos) << "the reason stays one line";
    }
}

// Unlike the sender, this address may be absent: empty stays empty and is no error. A given one
// gets the local domain and the same refusals; the long row is 250 + 6 = 256 bytes, over the limit
// of 254.
TEST(BlatPlan, ReplyToIsCheckedLikeTheSender) {
    Settings s;
    s.smtp_server = "127.0.0.1";
    s.sender = "forms";
    s.local_domain = "example.org";
    struct Case {
        const char* name;
        std::string reply_to;
        int want;
        std::string want_reply_to;
    } cases[] = {
        {"none", "", 0, ""},
        {"plain", "visitor@example.net", 0, "visitor@example.net"},
        {"bare name gets the local domain", "webmaster", 0, "webmaster@example.org"},
        {"CR LF would start a header", "a@x\r\nBcc: b@y", 65, ""},
        {"angle bracket", "a@x>", 65, ""},
        {"leading dash", "-a@x", 65, ""},
        {"too long", std::string(250, 'a') + "@x.org", 65, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Options o = typical_options();
        o.reply_to = c.reply_to;
        Plan plan;
        std::string err;
        EXPECT_EQ(make_plan(o, s, &plan, &err), c.want) << err;
        if (c.want == 0) {
            EXPECT_EQ(plan.reply_to, c.want_reply_to);
            EXPECT_EQ(plan.sender, "forms@example.org") << "the envelope sender stays the Sender setting";
        } else {
            // The reason must name the address concerned, as sender and recipients are refused
            // with the same exit code.
            EXPECT_NE(err.find("Reply-To address"), std::string::npos) << err;
        }
    }
}

// The wait for one response is 30 seconds under the default total of 60, but may not exceed a
// shorter total, so 5 gives 5 for both.
TEST(BlatPlan, TimeoutBoundsEachResponseToo) {
    Settings s;
    s.smtp_server = "127.0.0.1";
    s.sender = "a@x";
    s.timeout = "5";
    Plan plan;
    std::string err;
    ASSERT_EQ(make_plan(typical_options(), s, &plan, &err), 0) << err;
    EXPECT_EQ(plan.timeout_seconds, 5);
    EXPECT_EQ(plan.response_timeout_seconds, 5);
}

// A bare name of 243 bytes would pass the length check by itself, so checking before the domain is
// appended would let a 255-byte address through.
TEST(BlatPlan, LengthIsCheckedWithTheLocalDomainAppended) {
    Settings s;
    s.smtp_server = "127.0.0.1";
    s.sender = "a@x";
    s.local_domain = "example.org";
    Options o = typical_options();
    Plan plan;
    std::string err;
    o.recipients = std::string(243, 'a');
    EXPECT_EQ(make_plan(o, s, &plan, &err), 65) << "243 bytes and \"@example.org\" make 255";
    o.recipients = std::string(242, 'a');
    ASSERT_EQ(make_plan(o, s, &plan, &err), 0) << err;
    // The same Plan went through the refused call above, so the first entry must come from this
    // call and not be left over.
    EXPECT_EQ(plan.recipients[0], std::string(242, 'a') + "@example.org");
}

}  // namespace
