"""Runs the built gateway as a web server would and checks, byte for byte,
the page it sends, the message file it leaves, and what it hands the mailer.

Usage: gateway_program_test.py GATEWAY RECORDING_BLAT [unittest options]

The mailer is a recording stand-in (tests/fixtures/recording_blat.cpp) put
in the gateway's working directory; it stores its arguments and a copy of
the message file and exits as the test asks.

With TOVANEL_TARGET=wine both are the Windows builds, run under Wine
(gateway_target.py says how paths, settings and the environment differ).
"""

import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import gateway_target

GATEWAY = None
RECORDING_BLAT = None
TARGET = gateway_target.from_environment()

HEADER = b"Content-type: text/html\r\n\r\n"
FAILURE_LINE = b"<H1>Error calling blat ...</H1>"
ERROR_PAGE = (b"<HEAD><TITLE>Server file I/O error</TITLE></HEAD>\r\n"
              b"<BODY>The information you supplied could not be\r\n"
              b"accepted due to a file I/O error at the server.</BODY></HTML>\r\n")
SENT_LINE = re.compile(rb"Sent: (Sunday|Monday|Tuesday|Wednesday|Thursday|Friday|Saturday), "
                       rb"(January|February|March|April|May|June|July|August|September|October|"
                       rb"November|December) (\d\d), (\d{4}) (\d\d):(\d\d):(\d\d)\r\n")
MONTHS = [b"January", b"February", b"March", b"April", b"May", b"June", b"July",
          b"August", b"September", b"October", b"November", b"December"]
REPORT = b"recording blat: 9 arguments" + TARGET.line_end
NAME = re.compile(r"Tovanel(\d\d)(\d\d)(\d{2,3})-(\d\d)(\d\d)(\d\d)(-\d+)?\.txt$")


def builtin_page(name, mailto):
    return (b"<HEAD><TITLE>Submitted OK</TITLE></HEAD>\r\n"
            b"<BODY><CENTER><H1>Thank you " + name + b".</H1><P>\r\n"
            b"Your message has been sent to " + mailto + b"<p><hr><p>\r\n"
            b"</CENTER><H6><I>Using <A HREF=\"" + HOME_PAGE + b"\">Tovanel 2.0</A></I></H6>\r\n"
            b"</BODY></HTML>\r\n")


HOME_PAGE = os.environ.get("TOVANEL_HOME_PAGE", "https://tovanel.example.org/").encode()


def settings_text(smtp_server=None, allowed=None):
    lines = ["Windows Registry Editor Version 5.00", ""]
    if smtp_server is not None:
        lines += [r"[HKEY_LOCAL_MACHINE\SOFTWARE\Public Domain\Blat]",
                  '"SMTP server"="%s"' % smtp_server.replace("\\", "\\\\").replace('"', '\\"'), ""]
    if allowed is not None:
        lines += [r"[HKEY_LOCAL_MACHINE\SOFTWARE\Tovanel]", '"Allowed recipients"="%s"' % allowed, ""]
    return "\r\n".join(lines)


class Run:
    """What one gateway run left: page, message files, mailer record."""

    def __init__(self, test, completed, stdin_offset):
        self.test = test
        self.returncode = completed.returncode
        self.stdout = completed.stdout
        self.stderr = completed.stderr
        self.stdin_offset = stdin_offset
        self.messages = sorted(f for f in os.listdir(test.temp) if f.startswith("Tovanel"))
        args_path = os.path.join(test.record, "args")
        self.args = None
        if os.path.exists(args_path):
            with open(args_path, "rb") as f:
                self.args = f.read().split(b"\0")[:-1]

    @property
    def page(self):
        self.test.assertTrue(self.stdout.startswith(HEADER), self.stdout[:80])
        return self.stdout[len(HEADER):]

    def message(self):
        """The one message file's text after its Sent line, checked against its name."""
        self.test.assertEqual(len(self.messages), 1, self.messages)
        with open(os.path.join(self.test.temp, self.messages[0]), "rb") as f:
            text = f.read()
        sent = SENT_LINE.match(text)
        self.test.assertIsNotNone(sent, text[:80])
        day, month, year = int(sent.group(3)), MONTHS.index(sent.group(2)) + 1, int(sent.group(4))
        hour, minute, second = (int(sent.group(i)) for i in (5, 6, 7))
        name = NAME.match(self.messages[0])
        self.test.assertEqual(tuple(int(g) for g in name.groups()[:6]),
                              (day, month, year - 1900, hour, minute, second),
                              "the name and the Sent line show the same second")
        return text[sent.end():]


class GatewayTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tovanel-program-")
        self.temp = os.path.join(self.root, "temp")
        self.work = os.path.join(self.root, "work")
        self.record = os.path.join(self.root, "record")
        for d in (self.temp, self.work, self.record):
            os.mkdir(d)
        shutil.copy(RECORDING_BLAT, os.path.join(self.work, TARGET.mailer_file))
        self.settings = os.path.join(self.root, "settings.reg")
        self.write_settings(smtp_server="smtp.example.org")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def write_settings(self, **values):
        with open(self.settings, "w", newline="") as f:
            f.write(settings_text(**values))

    def write_work_file(self, name, data):
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def run_gateway(self, cgi, body=b"", blat_exit=None, blat_abort=False, temp=True, limit_file_size=None):
        env = {"PATH": "/usr/bin:/bin", "TZ": "UTC", "TOVANEL_SETTINGS": self.settings,
               "BLAT_RECORD_DIR": self.record}
        if temp:
            env["TEMP"] = self.temp
        if blat_exit is not None:
            env["BLAT_EXIT"] = str(blat_exit)
        if blat_abort:
            env["BLAT_ABORT"] = "1"
        env.update(cgi)

        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit_file_size, limit_file_size))

        TARGET.use_settings(self.settings)
        with tempfile.TemporaryFile() as stdin:
            stdin.write(body)
            stdin.seek(0)
            completed = subprocess.run(TARGET.command(GATEWAY), cwd=self.work, env=TARGET.environment(env),
                                       stdin=stdin, capture_output=True,
                                       timeout=30, preexec_fn=limit if limit_file_size else None)
            offset = os.lseek(stdin.fileno(), 0, os.SEEK_CUR)
        self.assertEqual(completed.returncode, 0)
        return Run(self, completed, offset)

    def message_path(self, run):
        return TARGET.path(os.path.join(self.temp, run.messages[0]))

    def expected_args(self, run, subject=b"", mailto=b"", sender=b"", server=b"smtp.example.org"):
        return [self.message_path(run), b"-s", subject, b"-t", mailto, b"-f", sender, b"-server", server]

    def output_file(self, directory=None):
        with open(os.path.join(directory or self.temp, "tovanel.output"), "rb") as f:
            return f.read()


class RequestMethods(GatewayTest):
    def test_typical_post_is_recorded_answered_and_mailed(self):
        body = b"mailto=webmaster&subject=Hello%21&name=Bob&comment=Hi+there"
        run = self.run_gateway({"REQUEST_METHOD": "POST", "CONTENT_TYPE": "application/x-www-form-urlencoded",
                                "CONTENT_LENGTH": str(len(body))}, body)
        self.assertEqual(run.page, builtin_page(b"Bob", b"webmaster"))
        self.assertEqual(run.message(),
                         b"mailto = webmaster \r\nsubject = Hello! \r\nname = Bob \r\ncomment = Hi there \r\n")
        self.assertEqual(run.args, self.expected_args(run, subject=b"Hello!", mailto=b"webmaster"))
        with open(os.path.join(self.record, "message"), "rb") as copy, open(os.path.join(self.temp, run.messages[0]), "rb") as kept:
            self.assertEqual(copy.read(), kept.read())
        self.assertEqual(self.output_file(), REPORT)

    def test_no_method_sends_only_the_header_and_leaves_no_file(self):
        run = self.run_gateway({"QUERY_STRING": "name=Bob"})
        self.assertEqual(run.stdout, HEADER)
        self.assertEqual(run.messages, [])
        self.assertIsNone(run.args)

    def test_methods_and_what_is_read(self):
        cases = [
            ("lower-case get", {"REQUEST_METHOD": "get", "QUERY_STRING": "name=Bob"}, b"", b"name = Bob \r\n", b"Bob"),
            ("HEAD reads nothing", {"REQUEST_METHOD": "HEAD", "QUERY_STRING": "name=Bob"}, b"", b"", b""),
            ("empty method is another method", {"REQUEST_METHOD": "", "QUERY_STRING": "name=Bob"}, b"", b"", b""),
            ("POST and a space is another method", {"REQUEST_METHOD": "POST ", "CONTENT_LENGTH": "8"},
             b"name=Bob", b"", b""),
            ("GET without a query string", {"REQUEST_METHOD": "GET"}, b"", b"", b""),
            ("GET ignores the body", {"REQUEST_METHOD": "GET", "CONTENT_LENGTH": "8"}, b"name=Bob", b"", b""),
            ("POST ignores the query string", {"REQUEST_METHOD": "Post", "CONTENT_LENGTH": "6",
                                               "QUERY_STRING": "name=Q"}, b"name=B", b"name = B \r\n", b"B"),
            ("POST without a type is decoded", {"REQUEST_METHOD": "POST", "CONTENT_LENGTH": "5"},
             b"a=1&b", b"a = 1 \r\nb =  \r\n", b""),
            ("form type in capitals is decoded", {"REQUEST_METHOD": "POST", "CONTENT_LENGTH": "3",
                                                  "CONTENT_TYPE": "APPLICATION/X-WWW-FORM-URLENCODED"},
             b"a=1", b"a = 1 \r\n", b""),
            ("POST without a length reads nothing", {"REQUEST_METHOD": "POST"}, b"name=Bob", b"", b""),
            ("a length that is no number reads nothing", {"REQUEST_METHOD": "POST", "CONTENT_LENGTH": "ten"},
             b"name=Bob", b"", b""),
            ("negative length reads to the end", {"REQUEST_METHOD": "POST", "CONTENT_LENGTH": "-1"},
             b"name=Bob", b"name = Bob \r\n", b"Bob"),
            ("raw line end in a value is one space", {"REQUEST_METHOD": "POST", "CONTENT_LENGTH": "14"},
             b"c=one\r\ntwo&x=", b"c = one two \r\nx =  \r\n", b""),
            ("byte 0 ends the form", {"REQUEST_METHOD": "POST", "CONTENT_LENGTH": "14"},
             b"name=Al\0name=Z", b"name = Al \r\n", b"Al"),
        ]
        for label, cgi, body, want_pairs, want_name in cases:
            with self.subTest(label):
                self.tearDown()
                self.setUp()
                run = self.run_gateway(cgi, body)
                self.assertEqual(run.message(), want_pairs)
                self.assertEqual(run.page, builtin_page(want_name, b""))
                self.assertEqual(run.args, self.expected_args(run))

    def test_other_content_types_are_recorded_whole(self):
        multipart = (b"--XyZ\r\nContent-Disposition: form-data; name=\"mailto\"\r\n\r\nsales\r\n--XyZ--\r\n")
        cases = [
            ("multipart", "multipart/form-data; boundary=XyZ", multipart, str(len(multipart)),
             b"Input = " + multipart.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n") + b"\r\n"),
            ("form type with a charset", "application/x-www-form-urlencoded; charset=UTF-8", b"name=Bob", "8",
             b"Input = name=Bob\r\n"),
            ("no length gives an empty Input line", "text/plain", b"ignored", None, b"Input = \r\n"),
            ("byte 0 ends the recorded text", "text/plain", b"ab\0cd", "5", b"Input = ab\r\n"),
        ]
        for label, content_type, body, length, want in cases:
            with self.subTest(label):
                self.tearDown()
                self.setUp()
                cgi = {"REQUEST_METHOD": "POST", "CONTENT_TYPE": content_type}
                if length is not None:
                    cgi["CONTENT_LENGTH"] = length
                run = self.run_gateway(cgi, body)
                self.assertEqual(run.message(), want)
                self.assertEqual(run.page, builtin_page(b"", b""))
                self.assertEqual(run.args, self.expected_args(run))

    def test_no_byte_past_the_counted_length_is_taken(self):
        cases = [
            # Past 4095 bytes the rest of the announced body is read and dropped.
            ("capped at 4095", "4096", b"a=" + b"x" * 5000, 4096, b"a = " + b"x" * 4093 + b" \r\n"),
            ("huge length is capped", "99999999999", b"a=" + b"x" * 5000, 5002, b"a = " + b"x" * 4093 + b" \r\n"),
            ("0x1A ends the text", "10", b"a=1\x1ab=2&c=3", 10, b"a = 1 \r\n"),
            ("last counted byte is CR", "4", b"a=1\r\nb=2", 4, b"a = 1  \r\n"),
            ("pair counts as two bytes", "5", b"a=1\r\nb=2", 5, b"a = 1  \r\n"),
            ("short input is the body", "100", b"a=1", 3, b"a = 1 \r\n"),
        ]
        for label, length, body, want_offset, want_pairs in cases:
            with self.subTest(label):
                self.tearDown()
                self.setUp()
                run = self.run_gateway({"REQUEST_METHOD": "POST", "CONTENT_LENGTH": length}, body)
                self.assertEqual(run.stdin_offset, want_offset)
                if want_pairs is not None:
                    self.assertEqual(run.message(), want_pairs)

    def test_variable_names_ignore_case_and_the_exact_spelling_wins(self):
        other = os.path.join(self.root, "other")
        os.mkdir(other)
        cgi = {"request_method": "GET", "Query_String": "name=Bob"}
        if TARGET.names_can_differ_in_case:
            cgi["temp"] = other
        run = self.run_gateway(cgi, temp=True)
        self.assertEqual(run.message(), b"name = Bob \r\n", "TEMP, spelled exactly, wins over temp")
        self.assertEqual(os.listdir(other), [])

    def test_query_string_beyond_4095_bytes_is_cut(self):
        query = "a=" + "y" * 5000
        run = self.run_gateway({"REQUEST_METHOD": "GET", "QUERY_STRING": query})
        self.assertEqual(run.message(), b"a = " + b"y" * 4093 + b" \r\n")


class Pages(GatewayTest):
    def page_run(self, content, page_name="thanks.htm"):
        if content is not None:
            self.write_work_file(page_name, content)
        return self.run_gateway({"REQUEST_METHOD": "GET", "QUERY_STRING": "name=Bob&Tovanel-Page=" + page_name})

    def test_page_file_is_sent_in_text_mode_and_cut_at_10240_bytes(self):
        cases = [
            ("lf lines", b"<P>one\n<P>two\n", b"<P>one\r\n<P>two\r\n\r\n"),
            ("crlf lines", b"a\r\nb", b"a\r\nb\r\n"),
            ("lone cr", b"a\rb", b"a\rb\r\n"),
            ("placeholders are not expanded", b"100%s done %d", b"100%s done %d\r\n"),
            ("cut at 10240", b"z" * 20000, b"z" * 10240 + b"\r\n"),
            ("byte 0 at 100", b"q" * 100 + b"\0tail", b"q" * 100 + b"\r\n"),
            ("empty", b"", b"\r\n"),
            ("starts with 0x1a", b"\x1arest", b"\r\n"),
        ]
        for label, content, want in cases:
            with self.subTest(label):
                self.tearDown()
                self.setUp()
                run = self.page_run(content)
                self.assertEqual(run.page, want)
                self.assertEqual(run.args[0], self.message_path(run), "the mailer still runs")

    def test_missing_or_refused_page_file_gives_the_builtin_page(self):
        outside = os.path.join(self.root, "outside.htm")
        with open(outside, "wb") as f:
            f.write(b"secret")
        for label, page in [("missing", "nothere.htm"), ("dot dot", "../outside.htm"), ("absolute", outside)]:
            with self.subTest(label):
                run = self.page_run(None, page)
                self.assertEqual(run.page, builtin_page(b"Bob", b""))

    def test_markup_in_name_and_recipient_is_shown_as_text(self):
        run = self.run_gateway({"REQUEST_METHOD": "GET",
                                "QUERY_STRING": "name=%3Cscript%3Ealert(%27x%27)%3C/script%3E%26%22"})
        self.assertEqual(run.page, builtin_page(b"&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;&quot;", b""))
        self.assertIn(b"name = <script>alert('x')</script>&\" \r\n", run.message())

    def test_unwritable_temp_gives_the_error_page_and_no_mail(self):
        for label, temp in [("missing", os.path.join(self.root, "nope")), ("a file", self.settings)]:
            with self.subTest(label):
                env = {"REQUEST_METHOD": "GET", "QUERY_STRING": "name=Bob", "TEMP": temp}
                run = self.run_gateway(env)
                self.assertEqual(run.page, ERROR_PAGE)
                self.assertIsNone(run.args)

    def test_write_failure_before_the_decision_gives_the_error_page(self):
        # The record outgrows the file size limit long before 4096 bytes are
        # buffered: the failure must still show, and nothing cut is mailed.
        run = self.run_gateway({"REQUEST_METHOD": "GET", "QUERY_STRING": "comment=" + "w" * 600},
                               limit_file_size=200)
        self.assertEqual(run.page, ERROR_PAGE)
        self.assertIsNone(run.args)


class MailerHandOff(GatewayTest):
    def test_mailer_failures_add_the_failure_line_after_the_whole_page(self):
        for label, options in [("exit 1", {"blat_exit": 1}), ("abnormal end", {"blat_abort": True})]:
            with self.subTest(label):
                run = self.run_gateway({"REQUEST_METHOD": "GET", "QUERY_STRING": "name=Bob&mailto=sales"},
                                       **options)
                self.assertEqual(run.page, builtin_page(b"Bob", b"sales") + FAILURE_LINE)
                self.assertIsNotNone(run.args)
                self.assertEqual(self.output_file(), REPORT)

    def test_missing_or_unrunnable_mailer_gives_the_failure_line(self):
        for label, mode in [("missing", None), ("not executable", 0o644), ("not a program", 0o755)]:
            with self.subTest(label):
                self.tearDown()
                self.setUp()
                blat = os.path.join(self.work, TARGET.mailer_file)
                os.remove(blat)
                if mode is not None:
                    with open(blat, "w") as f:
                        f.write("not a program")
                    os.chmod(blat, mode)
                run = self.run_gateway({"REQUEST_METHOD": "GET", "QUERY_STRING": "name=Bob"})
                self.assertEqual(run.page, builtin_page(b"Bob", b"") + FAILURE_LINE)
                self.assertEqual(len(run.messages), 1, "the record stays")

    def test_mailer_is_found_on_path(self):
        bin_dir = os.path.join(self.root, "bin")
        os.mkdir(bin_dir)
        shutil.move(os.path.join(self.work, TARGET.mailer_file), os.path.join(bin_dir, TARGET.mailer_file))
        run = self.run_gateway({"REQUEST_METHOD": "GET", "QUERY_STRING": "name=Bob", "PATH": bin_dir + ":/usr/bin"})
        self.assertEqual(run.page, builtin_page(b"Bob", b""))
        self.assertEqual(run.args, self.expected_args(run))

    def test_every_value_reaches_the_mailer_as_one_argument(self):
        query = "subject=a%22b%26c%3Ed+%7C+%24%28id%29%60x%60%3B+%27q%27&sender=&mailto="
        run = self.run_gateway({"REQUEST_METHOD": "GET", "QUERY_STRING": query})
        self.assertEqual(run.args, self.expected_args(run, subject=b"a\"b&c>d | $(id)`x`; 'q'"))
        self.assertEqual(sorted(os.listdir(self.work)), [TARGET.mailer_file], "no other file appears")

    def test_server_setting(self):
        cases = [
            ("127 characters", "s" * 127, b"s" * 127),
            ("128 characters", "s" * 128, b""),
            ("escapes", 'a\\b"c', b'a\\b"c'),
            ("no value", None, b""),
        ]
        for label, server, want in cases:
            with self.subTest(label):
                self.write_settings(smtp_server=server)
                run = self.run_gateway({"REQUEST_METHOD": "GET", "QUERY_STRING": "name=Bob"})
                self.assertEqual(run.args[8], want)
                self.tearDown()
                self.setUp()
        with self.subTest("no settings file"):
            os.remove(self.settings)
            run = self.run_gateway({"REQUEST_METHOD": "GET", "QUERY_STRING": "name=Bob"})
            self.assertEqual(run.args[8], b"")

    def test_output_file_follows_the_forms_temp_dir(self):
        os.mkdir(os.path.join(self.work, "mailout"))
        run = self.run_gateway({"REQUEST_METHOD": "GET", "QUERY_STRING": "Tovanel-TempDir=mailout"})
        self.assertEqual(len(run.messages), 1, "the message file stays in TEMP")
        self.assertEqual(self.output_file(os.path.join(self.work, "mailout")), REPORT)
        self.assertFalse(os.path.exists(os.path.join(self.temp, "tovanel.output")))

    def test_output_file_that_cannot_be_made_stops_the_mailer(self):
        target = os.path.join(self.root, "target")
        with open(target, "wb") as f:
            f.write(b"keep")
        cases = [
            ("missing directory", {"QUERY_STRING": "Tovanel-TempDir=nowhere"}, None),
            ("symbolic link", {"QUERY_STRING": "name=Bob"}, target),
        ]
        for label, cgi, link_to in cases:
            with self.subTest(label):
                if link_to and not TARGET.sees_symbolic_links:
                    self.skipTest("a symbolic link cannot be told apart under " + TARGET.name)
                if link_to:
                    os.symlink(link_to, os.path.join(self.temp, "tovanel.output"))
                run = self.run_gateway(dict(cgi, REQUEST_METHOD="GET"))
                self.assertTrue(run.page.endswith(b"</BODY></HTML>\r\n" + FAILURE_LINE))
                self.assertIsNone(run.args, "the mailer is not started")
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"keep")

    def test_output_file_holds_only_the_latest_report(self):
        with open(os.path.join(self.temp, "tovanel.output"), "wb") as f:
            f.write(b"an older, longer report of another mailing\n")
        self.run_gateway({"REQUEST_METHOD": "GET", "QUERY_STRING": "name=Bob"})
        self.assertEqual(self.output_file(), REPORT)

    def test_a_browser_that_went_away_costs_nothing(self):
        read_end, write_end = os.pipe()
        os.close(read_end)
        env = {"PATH": "/usr/bin:/bin", "TEMP": self.temp, "TOVANEL_SETTINGS": self.settings,
               "BLAT_RECORD_DIR": self.record, "REQUEST_METHOD": "GET", "QUERY_STRING": "name=Bob"}
        TARGET.use_settings(self.settings)
        completed = subprocess.run(TARGET.command(GATEWAY), cwd=self.work, env=TARGET.environment(env),
                                   stdout=write_end, timeout=30)
        os.close(write_end)
        self.assertEqual(completed.returncode, 0)
        self.assertTrue(os.path.exists(os.path.join(self.record, "args")), "the hand-off still happens")


class TakenNames(GatewayTest):
    def test_a_taken_name_is_left_alone_and_the_next_free_one_used(self):
        # Take the names of this second and the next few, so that the run
        # meets a taken name whenever it starts.
        start = time.time()
        planted = {}
        for offset in range(4):
            t = time.gmtime(start + offset)
            name = "Tovanel%02d%02d%02d-%02d%02d%02d.txt" % (t.tm_mday, t.tm_mon, t.tm_year - 1900,
                                                             t.tm_hour, t.tm_min, t.tm_sec)
            planted[name] = b"earlier record %d\r\n" % offset
            with open(os.path.join(self.temp, name), "wb") as f:
                f.write(planted[name])
        run = self.run_gateway({"REQUEST_METHOD": "GET", "QUERY_STRING": "name=Bob"})
        self.assertLess(time.time() - start, 3, "the run must fall inside the planted seconds")
        new = [m for m in run.messages if m not in planted]
        self.assertEqual(len(new), 1)
        self.assertRegex(new[0], r"-1\.txt$")
        for name, text in planted.items():
            with open(os.path.join(self.temp, name), "rb") as f:
                self.assertEqual(f.read(), text)
        self.assertEqual(run.args[0], TARGET.path(os.path.join(self.temp, new[0])))
        self.assertEqual(run.page, builtin_page(b"Bob", b""))


class SafeForms(GatewayTest):
    def test_recipients_must_be_allowed(self):
        cases = [
            ("bare local name without a list", None, "webmaster", True),
            ("full address without a list", None, "someone%40example.org", False),
            ("routing characters", None, "a%25b", False),
            ("option-like", None, "-oQ", False),
            ("listed address", "sales@example.org, webmaster", "sales%40EXAMPLE.org", True),
            ("listed domain", "@example.org", "anyone%40example.org%2C+other%40example.org", True),
            ("one of several not listed", "@example.org", "anyone%40example.org%2Cx%40evil.org", False),
            ("bare name not in the list", "sales@example.org", "webmaster", False),
            ("empty recipient", None, "", True),
        ]
        for label, allowed, mailto, want_mailed in cases:
            with self.subTest(label):
                self.tearDown()
                self.setUp()
                self.write_settings(smtp_server="smtp.example.org", allowed=allowed)
                run = self.run_gateway({"REQUEST_METHOD": "GET", "QUERY_STRING": "name=Bob&mailto=" + mailto})
                self.assertEqual(len(run.messages), 1, "the record stays")
                if want_mailed:
                    self.assertIsNotNone(run.args)
                    self.assertFalse(run.page.endswith(FAILURE_LINE))
                    self.assertEqual(run.stderr, b"")
                else:
                    self.assertIsNone(run.args)
                    self.assertTrue(run.page.endswith(b"</BODY></HTML>\r\n" + FAILURE_LINE))
                    self.assertRegex(run.stderr, rb"^tovanel: not mailed: recipient .*\n$")
                    self.assertNotIn(b"not mailed", run.page)

    def test_sender_is_passed_only_when_it_is_one_plain_address(self):
        cases = [
            ("plain", "visitor%40example.org", b"visitor@example.org"),
            ("header injection", "a%40b.org%0D%0ABcc%3A+x%40y.org", b""),
            ("two addresses", "a%40b.org%2Cc%40d.org", b""),
            ("option-like", "-oi%40x.org", b""),
            ("angle brackets", "%3Ca%40b.org%3E", b""),
        ]
        for label, sender, want in cases:
            with self.subTest(label):
                self.tearDown()
                self.setUp()
                run = self.run_gateway({"REQUEST_METHOD": "GET", "QUERY_STRING": "sender=" + sender})
                self.assertEqual(run.args[6], want)

    def test_line_ends_in_the_subject_become_spaces(self):
        run = self.run_gateway({"REQUEST_METHOD": "GET", "QUERY_STRING": "subject=Hi%0D%0ABcc%3A+x%40y.org"})
        self.assertEqual(run.args[2], b"Hi  Bcc: x@y.org")


if __name__ == "__main__":
    GATEWAY = os.path.abspath(sys.argv[1])
    RECORDING_BLAT = os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
