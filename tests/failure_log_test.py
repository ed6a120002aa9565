"""Runs the built gateway as a web server would and reads what it tells the
administrator on standard error, the web server's error log: one line for
every submission that is refused, not recorded or not mailed, and for a page
file or a part of a form that was dropped. Then the settings that change
what the gateway hands on: "Visitor address", "Max form bytes" and
"Page charset", and, with the project's real mailer and a real SMTP server
on 127.0.0.1, what the visitor's address becomes in the mail.

Usage: failure_log_test.py GATEWAY RECORDING_BLAT [BLAT] [unittest options]

The harness is gateway_harness's: the recording mailer in the
gateway's working directory, settings files from settings_file, and with
TOVANEL_TARGET=wine the Windows builds under Wine. BLAT, the real mailer,
is given only where it is built (not for Windows).
"""

import email
import email.policy
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import urllib.parse

import gateway_harness as gp
import reliability_program_test as rp
import settings_file
from gateway_harness import ERROR_PAGE, FAILURE_LINE, TARGET
from smtp_server import SmtpServer


TOVANEL_KEY = settings_file.GATEWAY_KEY
ALIASES_KEY = settings_file.GATEWAY_KEY + r"\Aliases"
MAILER = {"SMTP server": "smtp.example.org"}

# A message file's name after its directory: the date and time of the
# request, which a test cannot know beforehand.
MESSAGE_NAME = rb"Tovanel\d{6,7}-\d{6}(?:-\d+)?\.txt"

REFUSAL_PAGE = (b"<HEAD><TITLE>Submission not accepted</TITLE></HEAD>\r\n"
                b"<BODY>Your submission was not accepted. Please try again later.</BODY></HTML>\r\n")


def log_pattern(*templates, **parts):
    """The regex of the whole log: one line per template, its text exact and
    each {NAME} in it the regex parts[NAME], the same text wherever it recurs."""
    pattern = b""
    seen = set()
    for template in templates:
        pattern += b"tovanel: "
        for piece in re.split(rb"(\{[A-Z]+\})", template):
            placeholder = re.fullmatch(rb"\{([A-Z]+)\}", piece)
            if not placeholder:
                pattern += re.escape(piece)
                continue
            name = placeholder.group(1)
            pattern += b"(?P=%s)" % name if name in seen else b"(?P<%s>%s)" % (name, parts[name.decode()])
            seen.add(name)
        pattern += re.escape(TARGET.line_end)
    return pattern


def on_target(linux, wine):
    """What the gateway says on this platform: the system's words differ."""
    return wine if TARGET.name == "wine" else linux


NOT_A_STRING = on_target(b"of type dword, not a string", b"of type REG_DWORD, not a string")


class LogTest(rp.ReliabilityTest):
    def write_gateway_settings(self, values, aliases=None):
        keys = {settings_file.MAILER_KEY: dict(MAILER), TOVANEL_KEY: values}
        if aliases:
            keys[ALIASES_KEY] = aliases
        self.write_settings(keys)

    def settings_line(self, name):
        """The line of the settings file that sets the value name."""
        with open(self.settings, "rb") as f:
            lines = f.read().split(b"\r\n")
        return 1 + next(i for i, text in enumerate(lines) if text.startswith(b'"%s"=' % name.encode()))

    def unusable_value(self, name, why):
        """The gateway's words for a value of SOFTWARE\\Tovanel that cannot be read as it should."""
        if TARGET.name == "wine":
            return b'registry HKEY_LOCAL_MACHINE\\SOFTWARE\\Tovanel "%s": %s' % (name.encode(), why)
        return b'settings file %s: line %d: SOFTWARE\\Tovanel "%s": %s' % (
            os.fsencode(self.settings), self.settings_line(name), name.encode(), why)

    def message_in(self, directory):
        """The regex of a message file's path in directory, as the gateway names it."""
        return re.escape(TARGET.path(os.path.join(directory, "Tovanel")))[:-len(b"Tovanel")] + MESSAGE_NAME

    def the_message(self, run):
        """The path of the run's one message file, as the gateway names it."""
        self.assertEqual(len(run.messages), 1, run.messages)
        return re.escape(self.message_path(run))

    def assert_log(self, run, *templates, **parts):
        pattern = log_pattern(*templates, **parts)
        self.assertRegex(run.stderr, b"^" + pattern + b"$", "got the log above, want the pattern")


class NotRecorded(LogTest):
    """The message file cannot be made or written: the error page, no mail, one line."""

    def test_each_failure_of_the_record_is_logged_with_the_systems_words(self):
        def missing(test):
            return os.path.join(test.root, "nope"), {}

        def a_file(test):
            return test.settings, {}

        def read_only(test):
            path = os.path.join(test.root, "readonly")
            test.mount_tmpfs(path, "ro,mode=0755")
            return path, {}

        def file_size_limit(test):
            return test.temp, {"limit_file_size": 200}

        def full_disk(test):
            test.mount_tmpfs(test.temp, "size=%d,mode=0700" % rp.PAGE_SIZE)
            with open(os.path.join(test.temp, "filler"), "wb") as f:
                f.write(b"f" * rp.PAGE_SIZE)
            return test.temp, {}

        create = b"{M}: not recorded: cannot create {M}: "
        write = b"{M}: not recorded: cannot write {M}: "
        cases = [
            ("TEMP missing", missing, create + on_target(b"No such file or directory", b"Path not found.")),
            ("TEMP a file", a_file, create + on_target(b"Not a directory", b"Path not found.")),
            ("TEMP read-only", read_only, create + on_target(b"Read-only file system", b"Access denied.")),
            ("file size limit", file_size_limit, write + on_target(b"File too large", b"General failure.")),
            ("disk full", full_disk, write + on_target(b"No space left on device", b"Disk full.")),
        ]
        for label, make, want in cases:
            with self.subTest(label):
                self.fresh()
                temp, options = make(self)
                run = self.run_gateway({"REQUEST_METHOD": "GET", "QUERY_STRING": "comment=" + "w" * 600,
                                        "TEMP": temp}, **options)
                self.assertEqual(run.page, ERROR_PAGE)
                self.assertIsNone(run.args, "nothing is mailed")
                self.assert_log(run, want, M=self.message_in(temp))


class NotMailed(LogTest):
    """Recorded but not mailed: the page and the failure line, one line naming the message file."""

    def check_not_mailed(self, run, want, **parts):
        self.assertTrue(run.page.endswith(b"</BODY></HTML>\r\n" + FAILURE_LINE), run.page[-80:])
        self.assert_log(run, b"{M}: not mailed: " + want, M=self.the_message(run), **parts)

    def test_the_output_file_that_cannot_be_made_or_is_refused(self):
        def output():
            return os.path.join(self.temp, "tovanel.output")

        def other_file():
            path = os.path.join(self.root, "other")
            with open(path, "wb") as f:
                f.write(b"keep")
            return path

        def fifo():
            os.mkfifo(output())

        def hard_link():
            os.link(other_file(), output())

        def another_users():
            with open(output(), "wb"):
                pass
            os.chown(output(), 4242, 4242)

        def symbolic_link():
            os.symlink(other_file(), output())

        def directory():
            os.mkdir(output())

        posix_only = "no FIFOs, owners or links of POSIX under Wine"
        cases = [
            ("FIFO", fifo, b"output file refused {O}: is not a regular file to webmaster", posix_only),
            ("hard link", hard_link, b"output file refused {O}: has more than one link to webmaster", posix_only),
            ("another user's file", another_users, b"output file refused {O}: belongs to another user to webmaster", posix_only),
            ("symbolic link", symbolic_link, b"output file cannot open {O}: Too many levels of symbolic links to webmaster",
             posix_only),
            ("a directory", directory,
             b"output file cannot open {O}: " + on_target(b"Is a directory", b"Access denied.") + b" to webmaster", None),
        ]
        for label, plant, want, not_on_windows in cases:
            with self.subTest(label):
                self.fresh()
                if not_on_windows and TARGET.name != "linux":
                    self.skipTest(not_on_windows)
                plant()
                run = self.run_gateway({"REQUEST_METHOD": "GET", "QUERY_STRING": "name=Bob&mailto=webmaster"})
                self.assertIsNone(run.args, "the mailer is not started")
                self.check_not_mailed(run, want, O=re.escape(TARGET.path(output())))
        with self.subTest("Tovanel-TempDir missing"):
            self.fresh()
            run = self.run_gateway({"REQUEST_METHOD": "GET",
                                    "QUERY_STRING": "name=Bob&mailto=webmaster&Tovanel-TempDir=nowhere"})
            self.assertIsNone(run.args, "the mailer is not started")
            self.check_not_mailed(run, on_target(b"output file cannot create \"nowhere\"/tovanel.output: "
                                                 b"No such file or directory",
                                                 b"output file cannot open \"nowhere\"\\tovanel.output: Path not found.")
                                  + b" to webmaster")

    def test_a_mailer_that_cannot_be_run(self):
        def blat():
            return os.path.join(self.work, TARGET.mailer_file)

        not_found = b"cannot run %s: not found in the working directory or on PATH to webmaster" % (
            TARGET.mailer_file.encode())

        def remove():
            os.remove(blat())

        def not_executable():
            os.chmod(blat(), 0o644)

        def not_a_program():
            with open(blat(), "w") as f:
                f.write("not a program")
            os.chmod(blat(), 0o755)

        def not_a_program_text():
            # The system's text names the file with an insert, which is the path.
            path = TARGET.path(blat())
            return on_target(b"cannot start ./blat: Exec format error to webmaster",
                             b"cannot start %s: Bad EXE format for %s. to webmaster" % (path, path))

        cases = [
            ("missing", remove, lambda: not_found, None),
            ("not executable", not_executable, lambda: not_found, "Windows runs a file whatever its mode"),
            ("not a program", not_a_program, not_a_program_text, None),
        ]
        for label, spoil, want, not_on_windows in cases:
            with self.subTest(label):
                self.fresh()
                if not_on_windows and TARGET.name != "linux":
                    self.skipTest(not_on_windows)
                spoil()
                run = self.run_gateway({"REQUEST_METHOD": "GET", "QUERY_STRING": "name=Bob&mailto=webmaster"})
                self.check_not_mailed(run, want())

    def test_how_the_mailer_ended_is_named(self):
        cases = [
            ("usage", 64, b"64 (usage error)"),
            ("bad address", 65, b"65 (bad address)"),
            ("input", 66, b"66 (input not readable)"),
            ("permanent", 69, b"69 (permanent failure)"),
            ("temporary", 75, b"75 (temporary failure)"),
            ("protocol", 76, b"76 (protocol failure, outcome unknown)"),
            ("configuration", 78, b"78 (configuration error)"),
            ("a status without a meaning", 1, b"1"),
            ("the next status after a meaning", 77, b"77"),
            ("the highest status", 255, b"255"),
        ]
        for label, status, meaning in cases:
            with self.subTest(label):
                self.fresh()
                run = self.run_gateway({"REQUEST_METHOD": "GET", "QUERY_STRING": "name=Bob&mailto=webmaster"},
                                       blat_exit=status)
                self.assertEqual(run.arg(b"-t"), b"webmaster")
                # The outside mailer on Windows numbers its statuses itself.
                shown = meaning if TARGET.name == "linux" else b"%d" % status
                self.check_not_mailed(run, b"blat ended with " + shown + b" to webmaster")
        with self.subTest("ended by a signal"):
            self.fresh()
            run = self.run_gateway({"REQUEST_METHOD": "GET", "QUERY_STRING": "name=Bob&mailto=webmaster"},
                                   blat_exit="abort")
            # Windows has no signals: abort() ends a program with status 3.
            self.check_not_mailed(run, on_target(b"blat was ended by signal 6 to webmaster",
                                                 b"blat ended with 3 to webmaster"))

    def test_the_line_names_the_recipients_the_mailer_was_given(self):
        cases = [
            ("no recipient", {}, None, "", b"nobody"),
            ("two names", {}, None, "webmaster%2Csales", b"webmaster,sales"),
            ("an alias expanded", {"Allowed recipients": "@example.org, webmaster"},
             {"team": "a@example.org, b@example.org"}, "team", b"a@example.org,b@example.org"),
            ("the default recipient", {"Default recipient": "orders@example.org"}, None, "", b"orders@example.org"),
        ]
        for label, values, aliases, mailto, want in cases:
            with self.subTest(label):
                self.fresh()
                self.write_gateway_settings(values, aliases)
                run = self.run_gateway({"REQUEST_METHOD": "GET", "QUERY_STRING": "name=Bob&mailto=" + mailto},
                                       blat_exit=75)
                self.assertEqual(run.arg(b"-t"), b"" if want == b"nobody" else want)
                meaning = b" (temporary failure)" if TARGET.name == "linux" else b""
                self.check_not_mailed(run, b"blat ended with 75" + meaning + b" to " + want)

    def test_a_refused_recipient_and_unusable_settings(self):
        cases = [
            ("recipient not allowed", {"Allowed recipients": "@example.org"}, "someone%40example.net",
             b'recipient "someone@example.net" is not in Allowed recipients'),
            ("more recipients than allowed", {"Max recipients": settings_file.dword(1)}, "a%2Cb",
             b"2 recipients, more than Max recipients (1)"),
        ]
        for label, values, mailto, want in cases:
            with self.subTest(label):
                self.fresh()
                self.write_gateway_settings(values)
                run = self.run_gateway({"REQUEST_METHOD": "GET", "QUERY_STRING": "name=Bob&mailto=" + mailto})
                self.assertIsNone(run.args, "the mailer is not started")
                self.check_not_mailed(run, want)

        def unterminated():
            with open(self.settings, "ab") as f:
                f.write(b'"Sender"="forms@example.org\r\n')
            return b"line %d: unterminated quoted string" % self.settings_line("Sender")

        def missing():
            os.remove(self.settings)
            return b"No such file or directory"

        def directory():
            os.remove(self.settings)
            os.mkdir(self.settings)
            return b"not a regular file"

        for label, spoil in [("a line that cannot be read", unterminated), ("named but missing", missing),
                             ("a directory", directory)]:
            with self.subTest("settings file " + label):
                self.fresh()
                if TARGET.name != "linux":
                    self.skipTest("Windows keeps the settings in the registry, not in a file")
                why = spoil()
                run = self.run_gateway({"REQUEST_METHOD": "GET", "QUERY_STRING": "name=Bob&mailto=webmaster"})
                self.assertIsNone(run.args, "nothing is mailed on settings that cannot be read")
                self.check_not_mailed(run, b"settings file " + os.fsencode(self.settings) + b": " + why)


class RefusedAndNoticed(LogTest):
    def test_a_submission_refused_before_its_record_is_logged_under_a_dash(self):
        cases = [
            ("GET not allowed", {"Allowed methods": "POST"}, 1,
             b"Status: 405 Method Not Allowed\r\nAllow: POST\r\n", b"GET is not an allowed method"),
            ("rate limit", {"Submissions per minute": settings_file.dword(1)}, 2,
             b"Status: 429 Too Many Requests\r\nRetry-After: 60\r\n", b"rate limit for this client"),
            ("too little free space", {"Minimum free space": settings_file.dword(16 * 1024 * 1024)}, 1,
             b"Status: 503 Service Unavailable\r\n", b"less than 16777216 MiB free in {T}"),
        ]
        for label, values, runs, status, why in cases:
            with self.subTest(label):
                self.fresh()
                self.write_gateway_settings(values)
                for _ in range(runs):
                    run = self.run_gateway({"REQUEST_METHOD": "GET", "QUERY_STRING": "name=Bob"})
                self.assertEqual(run.stdout, status + b"Content-type: text/html\r\n\r\n" + REFUSAL_PAGE)
                self.assertEqual(len(run.messages), runs - 1, "no record of the refused one")
                self.assert_log(run, b"-: refused: " + why, T=re.escape(TARGET.path(self.temp)))

    def test_a_page_file_named_but_not_sent(self):
        os.mkdir(os.path.join(self.work, "folder.htm"))
        self.write_work_file("thanks.txt", b"Thanks")
        cases = [
            ("not .htm", "thanks.txt", b"refused \"thanks.txt\": a page file's name ends in .htm or .html"),
            ("missing", "gone.htm", b"cannot open \"gone.htm\": " + on_target(b"No such file or directory",
                                                                              b"File not found.")),
            ("a directory", "folder.htm", on_target(b"refused \"folder.htm\": is not a regular file",
                                                    b"cannot open \"folder.htm\": Access denied.")),
        ]
        for label, page, want in cases:
            with self.subTest(label):
                run = self.run_gateway({"REQUEST_METHOD": "GET",
                                        "QUERY_STRING": "name=Bob&mailto=webmaster&Tovanel-Page=" + page})
                self.assertEqual(run.page, gp.builtin_page(b"Bob", b"webmaster"), "the built-in page instead")
                self.assertEqual(run.arg(b"-t"), b"webmaster", "the mail still goes")
                self.assert_log(run, b"{M}: page file not sent: " + want, M=self.the_message(run))
                os.remove(os.path.join(self.temp, run.messages[0]))

    def test_a_form_cut_is_logged_and_nothing_else_when_it_is_mailed(self):
        body = b"mailto=webmaster&comment=" + b"c" * (10000 - 25)
        run = self.run_gateway(rp.post(body), body)
        self.assertEqual(run.page, gp.builtin_page(b"", b"webmaster"))
        self.assertEqual(run.arg(b"-t"), b"webmaster")
        self.assert_log(run, b"{M}: form cut: kept 4095 of 10000 bytes", M=self.the_message(run))

    def test_a_mailed_submission_logs_nothing(self):
        body = b"mailto=webmaster&name=Bob&sender=bob%40example.org&comment=Hi"
        run = self.run_gateway(rp.post(body), body)
        self.assertEqual(run.page, gp.builtin_page(b"Bob", b"webmaster"))
        self.assertEqual(run.stderr, b"")


class HostileText(LogTest):
    """One hostile value through every log line that shows visitor text, each shown by the one rule."""

    # Controls, a quote and a backslash, a C1 control (U+0085), a bidi
    # override (U+202E), a byte that is not UTF-8, then more than 80 bytes of
    # two-byte characters, so that the cut falls between two of them.
    HOSTILE = b"\x1b[31m\x07\x08\"\\\xc2\x85\xe2\x80\xae\xff" + "\u00e9".encode() * 40

    def assert_lines_safe(self, run):
        """Every line of the log is valid UTF-8 without a control or a hidden mark."""
        log = run.stderr.replace(b"\r\n", b"\n")
        self.assertTrue(log.endswith(b"\n"), run.stderr)
        for line in log[:-1].split(b"\n"):
            text = line.decode("utf-8")
            unsafe = [c for c in text if ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F or ord(c) in gp.HIDDEN_MARKS]
            self.assertEqual(unsafe, [], line)

    def test_every_producer_shows_it_by_one_rule(self):
        hostile = self.HOSTILE
        quoted = re.escape(gp.shown(hostile))
        # In a part's header a quote or a backslash would end or escape the name.
        header_safe = hostile.replace(b'"', b"").replace(b"\\", b"")
        # A file's field is logged as its record line shows it: its controls
        # and marks already "?".
        record_form = re.sub(rb"[\x00-\x1f\x7f]|\xc2[\x80-\x9f]|\xe2\x80\xae", b"?", header_safe)

        def query(field):
            return {"REQUEST_METHOD": "GET",
                    "QUERY_STRING": "name=Bob&mailto=webmaster&" + field + "=" + urllib.parse.quote_from_bytes(hostile)}

        upload = (b"--B\r\nContent-Disposition: form-data; name=\"mailto\"\r\n\r\nwebmaster\r\n"
                  b"--B\r\nContent-Disposition: form-data; name=\"" + header_safe + b"\"; filename=\"a.bin\"\r\n\r\n" +
                  b"x" * 20 + b"\r\n--B--\r\n")
        # Wine hands the environment and file names over in its own code page.
        native = "Windows names and Wine's environment take no such bytes"
        cases = [
            ("Tovanel-Page", {}, query("Tovanel-Page"), b"",
             b"{M}: page file not sent: refused " + quoted + b": a page file's name ends in \\.htm or \\.html", native),
            ("Tovanel-TempDir", {}, query("Tovanel-TempDir"), b"",
             b"{M}: not mailed: output file cannot create " + quoted + b"/tovanel\\.output: No such file or directory"
             b" to webmaster", native),
            ("Tovanel-Redirect", {}, query("Tovanel-Redirect"), b"",
             b"{M}: Tovanel-Redirect " + quoted + b" ignored: not a path on this site or a listed origin", None),
            ("Tovanel-Required", {}, query("Tovanel-Required"), b"",
             b"{M}: not mailed: required fields missing: " + quoted, None),
            ("mailto", {}, {"REQUEST_METHOD": "GET", "QUERY_STRING": "mailto=" + urllib.parse.quote_from_bytes(hostile)},
             b"", b"{M}: not mailed: recipient " + quoted + b" is not a plain address", None),
            ("Origin", {"Allowed origins": "https://forms.example.org"},
             {"REQUEST_METHOD": "GET", "QUERY_STRING": "mailto=webmaster", "HTTP_ORIGIN": os.fsdecode(hostile)}, b"",
             b"{M}: not mailed: origin of " + quoted + b" not in Allowed origins", native),
            ("a file's field", {"Max upload bytes": "10"},
             {"REQUEST_METHOD": "POST", "CONTENT_TYPE": "multipart/form-data; boundary=B",
              "CONTENT_LENGTH": str(len(upload))}, upload,
             b"{M}: file of field " + re.escape(gp.shown(record_form)) + b" not kept: 20 bytes, over Max upload bytes",
             None),
        ]
        for label, settings, cgi, body, want, not_on_wine in cases:
            with self.subTest(label):
                self.fresh()
                if not_on_wine and TARGET.name == "wine":
                    self.skipTest(not_on_wine)
                self.write_gateway_settings(settings)
                run = self.run_gateway(cgi, body)
                self.assertRegex(run.stderr, b"^tovanel: " + want.replace(b"{M}", self.the_message(run)) + b"\r?\n$")
                self.assert_lines_safe(run)


class VisitorAddress(LogTest):
    def argv(self, run, sender, *more):
        return [self.message_path(run), b"-s", b"Hello", b"-t", b"webmaster", b"-f", sender,
                b"-server", b"smtp.example.org"] + list(more)

    def test_the_visitors_address_as_sender_or_as_reply_to(self):
        as_from = (b"bob@example.org",)
        as_reply_to = (b"", b"-replyto", b"bob@example.org")
        neither = b'settings: "Visitor address" is neither "From" nor "Reply-To"; taken as From'
        cases = [
            ("unset", None, as_from, None),
            ("From", "From", as_from, None),
            ("from in lower case", "from", as_from, None),
            ("Reply-To", "Reply-To", as_reply_to, None),
            ("reply-to in lower case", "reply-to", as_reply_to, None),
            ("REPLY-TO in capitals", "REPLY-TO", as_reply_to, None),
            ("another word", "Sender", as_from, neither),
            ("empty", "", as_from, neither),
            ("Reply-To with a blank", "Reply-To ", as_from, neither),
            ("a dword", settings_file.dword(1), as_from, "dword"),
        ]
        for label, value, want, logged in cases:
            with self.subTest(label):
                self.fresh()
                self.write_gateway_settings({"Visitor address": value})
                run = self.run_gateway({"REQUEST_METHOD": "GET",
                                        "QUERY_STRING": "mailto=webmaster&subject=Hello&sender=bob%40example.org"})
                self.assertEqual(run.args, self.argv(run, *want))
                if logged == "dword":
                    logged = b"settings: %s; taken as From" % self.unusable_value("Visitor address", NOT_A_STRING)
                if logged:
                    self.assert_log(run, logged)
                else:
                    self.assertEqual(run.stderr, b"")

    def test_reply_to_only_for_one_plain_address(self):
        cases = [
            ("no sender", ""),
            ("header injection", "a%40b.org%0D%0ABcc%3A+x%40y.org"),
            ("two addresses", "a%40b.org%2Cc%40d.org"),
            ("option-like", "-oi%40x.org"),
            ("a name and an address", "Bob+%3Cbob%40example.org%3E"),
        ]
        self.write_gateway_settings({"Visitor address": "Reply-To"})
        for label, sender in cases:
            with self.subTest(label):
                run = self.run_gateway({"REQUEST_METHOD": "GET",
                                        "QUERY_STRING": "mailto=webmaster&subject=Hello&sender=" + sender})
                self.assertEqual(run.args, self.argv(run, b""), "no -replyto")
                self.assertEqual(run.stderr, b"")
                os.remove(os.path.join(self.temp, run.messages[0]))


class MaxFormBytes(LogTest):
    TEXTAREA = 60 * 1024
    # Longer than the 255 bytes that the page and the mailer take of a field.
    SUBJECT = "s" * 300
    NAME = "n" * 300

    def long_form(self):
        """A form whose textarea is 60 KiB, with the steering fields first."""
        fields = b"mailto=webmaster&subject=%s&name=%s&comment=" % (self.SUBJECT.encode(), self.NAME.encode())
        return fields + b"c" * self.TEXTAREA

    def pairs(self, comment_length):
        return (b"mailto = webmaster \r\nsubject = %s \r\nname = %s \r\ncomment = %s \r\n" % (
            self.SUBJECT.encode(), self.NAME.encode(), b"c" * comment_length))

    def test_a_long_textarea_is_recorded_whole_with_the_setting_and_cut_without_it(self):
        body = self.long_form()
        for label, value in [("65536", "65536"), ("65536 as a dword", settings_file.dword(65536))]:
            with self.subTest(label):
                self.fresh()
                self.write_gateway_settings({"Max form bytes": value})
                run = self.run_gateway(rp.post(body), body)
                self.assertEqual(run.message(), self.pairs(self.TEXTAREA), "recorded whole, no cut line")
                self.assertEqual(run.stdin_offset, len(body))
                self.assertEqual(run.stderr, b"")
                # The fields keep their capacities: the record alone holds them whole.
                self.assertEqual(run.page, gp.builtin_page(b"n" * 255, b"webmaster"))
                self.assertEqual(run.arg(b"-s"), b"s" * 255)
                self.assertEqual(run.arg(b"-t"), b"webmaster")
        with self.subTest("unset"):
            self.fresh()
            run = self.run_gateway(rp.post(body), body)
            kept = 4095 - len(body) + self.TEXTAREA
            self.assertEqual(run.message(), self.pairs(kept) + b"Tovanel-Cut = kept 4095 of %d bytes \r\n" % len(body))
            self.assertEqual(run.stdin_offset, len(body), "the rest is read and dropped")
            self.assertEqual(run.message_copy, self.read(os.path.join(self.temp, run.messages[0])),
                             "the mailer gets the record with its cut line")
            self.assert_log(run, b"{M}: form cut: kept 4095 of %d bytes" % len(body), M=self.the_message(run))

    def test_a_query_string_follows_the_same_setting(self):
        # Windows holds no variable longer than 32767 characters.
        comment_length = 30000
        query = "mailto=webmaster&subject=%s&name=%s&comment=%s" % (self.SUBJECT, self.NAME, "c" * comment_length)
        with self.subTest("65536"):
            self.write_gateway_settings({"Max form bytes": "65536"})
            run = self.run_gateway({"REQUEST_METHOD": "GET", "QUERY_STRING": query})
            self.assertEqual(run.message(), self.pairs(comment_length))
            self.assertEqual(run.stderr, b"")
            self.assertEqual(run.arg(b"-s"), b"s" * 255)
        with self.subTest("unset"):
            self.fresh()
            run = self.run_gateway({"REQUEST_METHOD": "GET", "QUERY_STRING": query})
            kept = 4095 - len(query) + comment_length
            self.assertEqual(run.message(), self.pairs(kept) + b"Tovanel-Cut = kept 4095 of %d bytes \r\n" % len(query))
            self.assert_log(run, b"{M}: form cut: kept 4095 of %d bytes" % len(query), M=self.the_message(run))

    def test_a_recipient_after_the_cut_point(self):
        body = b"comment=" + b"c" * 5000 + b"&mailto=webmaster&name=Bob"
        with self.subTest("unset: the recipient is lost and the cut told"):
            run = self.run_gateway(rp.post(body), body)
            self.assertEqual(run.arg(b"-t"), b"")
            self.assertEqual(run.page, gp.builtin_page(b"", b""))
            self.assertTrue(run.message().endswith(b"Tovanel-Cut = kept 4095 of %d bytes \r\n" % len(body)))
            self.assert_log(run, b"{M}: form cut: kept 4095 of %d bytes" % len(body), M=self.the_message(run))
        with self.subTest("8192: the recipient is kept"):
            self.fresh()
            self.write_gateway_settings({"Max form bytes": "8192"})
            run = self.run_gateway(rp.post(body), body)
            self.assertEqual(run.arg(b"-t"), b"webmaster")
            self.assertEqual(run.page, gp.builtin_page(b"Bob", b"webmaster"))
            self.assertEqual(run.stderr, b"")

    def test_the_bounds_of_the_setting(self):
        not_within = b"not within 1 to 1048576"
        long_body = b"a=" + b"x" * 5000
        long_kept = b"a = " + b"x" * 4093 + b" \r\n"
        cases = [
            ("1", "1", b"ab", b"a =  \r\n", b"kept 1 of 2 bytes", None),
            ("exactly the body", "7", b"a=12345", b"a = 12345 \r\n", None, None),
            ("one byte short of the body", "6", b"a=12345", b"a = 1234 \r\n", b"kept 6 of 7 bytes", None),
            ("1048576", "1048576", b"a=" + b"x" * 1048575, b"a = " + b"x" * 1048574 + b" \r\n",
             b"kept 1048576 of 1048577 bytes", None),
            ("0", "0", long_body, long_kept, b"kept 4095 of 5002 bytes", not_within),
            ("1048577", "1048577", long_body, long_kept, b"kept 4095 of 5002 bytes", not_within),
            ("not a number", "64k", long_body, long_kept, b"kept 4095 of 5002 bytes", b"not a decimal number"),
        ]
        for label, value, body, pairs, cut, unusable in cases:
            with self.subTest(label):
                self.fresh()
                self.write_gateway_settings({"Max form bytes": value})
                run = self.run_gateway(rp.post(body), body)
                self.assertEqual(run.message(), pairs + (b"Tovanel-Cut = %s \r\n" % cut if cut else b""))
                lines = []
                if unusable:
                    lines.append(b"settings: %s; taken as 4095" % self.unusable_value("Max form bytes", unusable))
                if cut:
                    lines.append(b"{M}: form cut: " + cut)
                self.assert_log(run, *lines, M=self.the_message(run))
        for label, length, cut in [("query of exactly 4095 bytes", 4095, None),
                                   ("query of 4096 bytes", 4096, b"kept 4095 of 4096 bytes")]:
            with self.subTest(label):
                self.fresh()
                run = self.run_gateway(rp.get("a=" + "q" * (length - 2)))
                kept = min(length, 4095) - 2
                self.assertEqual(run.message(), b"a = " + b"q" * kept + b" \r\n" +
                                 (b"Tovanel-Cut = %s \r\n" % cut if cut else b""))
                self.assert_log(run, *([b"{M}: form cut: " + cut] if cut else []), M=self.the_message(run))

    # A negative CONTENT_LENGTH reads the body to its end, up to the setting:
    # what is cut must be told as for an announced length.
    def test_a_body_of_unannounced_length_that_is_cut_says_so(self):
        body = b"comment=" + b"c" * 5000 + b"&mailto=webmaster"
        run = self.run_gateway({"REQUEST_METHOD": "POST", "CONTENT_LENGTH": "-1"}, body)
        self.assertIn(b"\r\nTovanel-Cut = kept 4095 of ", run.message())
        self.assertRegex(run.stderr, rb"^tovanel: \S+\.txt: form cut: kept 4095 of ")
        self.assertEqual(run.arg(b"-t"), b"", "the recipient came after the cut")


class PageCharset(LogTest):
    # Each kind of HTML answer: the settings it needs beside the charset, the
    # request (a TEMP in it is below the test's folder), and the status lines
    # before the type.
    ANSWERS = [
        ("thank-you page", {}, {"REQUEST_METHOD": "GET", "QUERY_STRING": "name=J%C3%BCrgen"}, b""),
        ("page file", {}, {"REQUEST_METHOD": "GET", "QUERY_STRING": "Tovanel-Page=thanks.htm"}, b""),
        ("error page", {}, {"REQUEST_METHOD": "GET", "QUERY_STRING": "name=Bob", "TEMP": "nope"}, b""),
        ("missing fields page", {}, {"REQUEST_METHOD": "GET", "QUERY_STRING": "Tovanel-Required=name"},
         b"Status: 422 Unprocessable Content\r\n"),
        ("refusal page", {"Allowed methods": "POST"}, {"REQUEST_METHOD": "GET", "QUERY_STRING": "name=Bob"},
         b"Status: 405 Method Not Allowed\r\nAllow: POST\r\n"),
        ("header-only answer", {}, {}, b""),
    ]

    def run_answer(self, charset, values, cgi):
        self.write_gateway_settings(dict(values, **{"Page charset": charset}))
        self.write_work_file("thanks.htm", b"<P>Danke")
        if "TEMP" in cgi:
            cgi = dict(cgi, TEMP=os.path.join(self.root, cgi["TEMP"]))
        return self.run_gateway(cgi)

    def test_every_html_answer_names_the_charset_when_it_is_set(self):
        not_a_name = b'settings: "Page charset" is not a charset name; taken as none'
        cases = [
            ("utf-8", "utf-8", b"; charset=utf-8", None),
            ("every allowed character, 40 of them", "Az09-_.:" * 5, b"; charset=" + b"Az09-_.:" * 5, None),
            ("unset", None, b"", None),
            ("41 characters", "a" * 41, b"", not_a_name),
            ("a blank", "utf 8", b"", not_a_name),
            ("a parameter", "utf-8; x=y", b"", not_a_name),
            ("a quote", 'utf-8"', b"", not_a_name),
            ("empty", "", b"", not_a_name),
            ("a dword", settings_file.dword(8), b"", "dword"),
        ]
        for label, charset, want, logged in cases:
            for answer, values, cgi, status in self.ANSWERS:
                with self.subTest(charset=label, answer=answer):
                    self.fresh()
                    run = self.run_answer(charset, values, cgi)
                    header = status + b"Content-type: text/html" + want + b"\r\n\r\n"
                    self.assertEqual(run.stdout[:len(header)], header)
                    if answer == "header-only answer":
                        self.assertEqual(run.stdout, header, "nothing after the header")
                    want_lines = []
                    if logged == "dword":
                        why = self.unusable_value("Page charset", NOT_A_STRING)
                        want_lines = [b"settings: %s; taken as none" % why]
                    elif logged:
                        want_lines = [logged]
                    settings_lines = [line for line in run.stderr.splitlines(True)
                                      if line.startswith(b"tovanel: settings: ")]
                    self.assertEqual(settings_lines, [b"tovanel: " + line + TARGET.line_end for line in want_lines])

    def test_other_answers_carry_no_charset(self):
        self.write_gateway_settings({"Page charset": "utf-8"})
        cases = [
            ("JSON", {"QUERY_STRING": "name=Bob", "HTTP_ACCEPT": "application/json"},
             b"Status: 200 OK\r\nContent-type: application/json\r\n\r\n"),
            ("redirect", {"QUERY_STRING": "name=Bob&Tovanel-Redirect=/done.html"},
             b"Status: 303 See Other\r\nLocation: /done.html\r\n\r\n"),
            ("a method that is not allowed", {"REQUEST_METHOD": "PUT"},
             b"Status: 405 Method Not Allowed\r\nAllow: GET, POST\r\n\r\n"),
        ]
        for label, cgi, want in cases:
            with self.subTest(label):
                run = self.run_gateway(dict({"REQUEST_METHOD": "GET"}, **cgi))
                self.assertEqual(run.stdout.split(b"\r\n\r\n")[0] + b"\r\n\r\n", want)


def blat_knows_reply_to():
    done = subprocess.run([gp.BLAT, "-h"], capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
    return b"-replyto" in done.stdout + done.stderr


@unittest.skipUnless(TARGET.name == "linux", "the project's mailer is built for POSIX only")
class VisitorAddressAtTheServer(unittest.TestCase):
    """The gateway with the real mailer and a real SMTP server: where the visitor's address ends up."""

    def setUp(self):
        if gp.BLAT is None:
            self.skipTest("no mailer given")
        self.root = tempfile.mkdtemp(prefix="tovanel-replyto-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.temp = os.path.join(self.root, "temp")
        self.work = os.path.join(self.root, "work")
        for d in (self.temp, self.work):
            os.mkdir(d)
        shutil.copy(gp.BLAT, os.path.join(self.work, "blat"))
        self.settings = os.path.join(self.root, "settings.reg")
        self.server = SmtpServer()
        self.addCleanup(self.server.stop)

    def submit(self, visitor_address):
        settings_file.write(self.settings, {
            settings_file.MAILER_KEY: {"SMTP server": "127.0.0.1:%d" % self.server.port, "Sender": "forms@example.org",
                                       "Local domain": "example.org", "Timeout": "20"},
            TOVANEL_KEY: {"Allowed recipients": "webmaster", "Visitor address": visitor_address},
        })
        body = b"mailto=webmaster&subject=Order&name=Bob&sender=bob%40example.net&comment=Two+of+each"
        env = {"PATH": "/usr/bin:/bin", "TZ": "UTC", "TEMP": self.temp, "TOVANEL_SETTINGS": self.settings}
        env.update(rp.post(body))
        completed = subprocess.run([gp.GATEWAY], cwd=self.work, env=env, input=body, capture_output=True,
                                   timeout=120)
        self.assertEqual(completed.returncode, 0)
        self.assertEqual(completed.stderr, b"")
        self.assertFalse(completed.stdout.endswith(FAILURE_LINE), completed.stdout[-80:])
        (record,) = self.server.messages()
        self.assertEqual(record["rcpt_tos"], ["webmaster@example.org"])
        return record, email.message_from_bytes(record["data"], policy=email.policy.compat32)

    def test_from_mode_the_visitor_is_the_sender(self):
        record, mail = self.submit("From")
        self.assertEqual(record["mail_from"], "bob@example.net")
        self.assertEqual(mail["From"], "bob@example.net")
        self.assertIsNone(mail["Reply-To"])

    def test_reply_to_mode_the_mailers_sender_sends_and_the_visitor_gets_the_replies(self):
        if not blat_knows_reply_to():
            self.skipTest("blat has no -replyto")
        record, mail = self.submit("Reply-To")
        self.assertEqual(record["mail_from"], "forms@example.org", "the envelope sender")
        self.assertEqual(mail["From"], "forms@example.org")
        headers = record["data"].split(b"\r\n\r\n", 1)[0].split(b"\r\n")
        self.assertEqual([h for h in headers if b"bob@example.net" in h], [b"Reply-To: bob@example.net"])


if __name__ == "__main__":
    gp.main("GATEWAY", "RECORDING_BLAT", "[BLAT]")
