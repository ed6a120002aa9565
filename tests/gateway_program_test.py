"""Runs the built gateway as a web server would and checks, byte for byte,
the page it sends, the message file it leaves, and what it hands the mailer.

Usage: gateway_program_test.py GATEWAY RECORDING_BLAT [unittest options]

The mailer is a recording stand-in (tests/fixtures/recording_blat.cpp) put
in the gateway's working directory; it records there what it was given (its
arguments, a copy of the message file, its environment, standard input and
descriptors) and ends as the file blat-exit there orders.

With TOVANEL_TARGET=wine both are the Windows builds, run under Wine
(gateway_target.py says how paths, settings and the environment differ).
"""

import os
import shutil
import signal
import stat
import subprocess
import time
import unittest

import gateway_harness as gp
import settings_file
from gateway_harness import ERROR_PAGE, FAILURE_LINE, HEADER, REPORT, TARGET, GatewayTest, builtin_page


class RequestMethods(GatewayTest):
    def test_typical_post_is_recorded_answered_and_mailed(self):
        body = b"mailto=webmaster&subject=Hello%21&name=Bob&sender=bob%40example.org&comment=Hi+there"
        run = self.run_gateway({"REQUEST_METHOD": "POST", "CONTENT_TYPE": "application/x-www-form-urlencoded",
                                "CONTENT_LENGTH": str(len(body))}, body)
        self.assertEqual(run.page, builtin_page(b"Bob", b"webmaster"))
        self.assertEqual(run.message(), b"mailto = webmaster \r\nsubject = Hello! \r\nname = Bob \r\n"
                                        b"sender = bob@example.org \r\ncomment = Hi there \r\n")
        # The one place that holds the whole call: the order is part of the
        # mailer's interface.
        self.assertEqual(run.args, [self.message_path(run), b"-s", b"Hello!", b"-t", b"webmaster",
                                    b"-f", b"bob@example.org", b"-server", b"smtp.example.org"])
        with open(os.path.join(self.temp, run.messages[0]), "rb") as kept:
            self.assertEqual(run.message_copy, kept.read())
        self.assertEqual(run.stdin, b"", "nothing of the request is left for the mailer to read")
        self.assertEqual(self.output_file(), REPORT)

    def test_no_method_sends_only_the_header_and_leaves_no_file(self):
        run = self.run_gateway({"QUERY_STRING": "name=Bob"})
        self.assertEqual(run.stdout, HEADER)
        self.assertEqual(run.messages, [])
        self.assertIsNone(run.args)

    def test_requests_that_are_no_submission_leave_nothing(self):
        not_allowed = b"Status: 405 Method Not Allowed\r\nAllow: GET, POST\r\n\r\n"
        cases = [
            ("HEAD", {"REQUEST_METHOD": "HEAD", "QUERY_STRING": "name=Bob"}, b"", not_allowed, 0),
            ("OPTIONS", {"REQUEST_METHOD": "OPTIONS"}, b"", not_allowed, 0),
            ("PUT takes its body and is refused", {"REQUEST_METHOD": "PUT", "CONTENT_LENGTH": "8"}, b"name=Bob",
             not_allowed, 8),
            ("DELETE", {"REQUEST_METHOD": "DELETE", "QUERY_STRING": "name=Bob"}, b"", not_allowed, 0),
            ("empty method is another method", {"REQUEST_METHOD": "", "QUERY_STRING": "name=Bob"}, b"", not_allowed,
             0),
            ("POST and a space is another method", {"REQUEST_METHOD": "POST ", "CONTENT_LENGTH": "8"}, b"name=Bob",
             not_allowed, 8),
            ("GET without a query string", {"REQUEST_METHOD": "GET"}, b"", HEADER, 0),
            ("GET with an empty query string", {"REQUEST_METHOD": "GET", "QUERY_STRING": ""}, b"", HEADER, 0),
            ("GET ignores the body", {"REQUEST_METHOD": "GET", "CONTENT_LENGTH": "8"}, b"name=Bob", HEADER, 0),
        ]
        for label, cgi, body, want_stdout, want_offset in cases:
            with self.subTest(label):
                self.fresh()
                run = self.run_gateway(cgi, body)
                self.assertEqual(run.stdout, want_stdout)
                self.assertEqual(run.messages, [])
                self.assertIsNone(run.args, "the mailer was not started")
                self.assertEqual(run.stdin_offset, want_offset)
                self.assertEqual(run.stderr, b"", "no submission, nothing to log")

    def test_methods_and_what_is_read(self):
        cases = [
            ("lower-case get", {"REQUEST_METHOD": "get", "QUERY_STRING": "name=Bob"}, b"", b"name = Bob \r\n", b"Bob"),
            ("POST ignores the query string", {"REQUEST_METHOD": "Post", "CONTENT_LENGTH": "6",
                                               "QUERY_STRING": "name=Q"}, b"name=B", b"name = B \r\n", b"B"),
            ("POST without a type is decoded", {"REQUEST_METHOD": "POST", "CONTENT_LENGTH": "5"},
             b"a=1&b", b"a = 1 \r\nb =  \r\n", b""),
            ("form type in capitals is decoded", {"REQUEST_METHOD": "POST", "CONTENT_LENGTH": "3",
                                                  "CONTENT_TYPE": "APPLICATION/X-WWW-FORM-URLENCODED"},
             b"a=1", b"a = 1 \r\n", b""),
            ("form type with a charset is decoded", {"REQUEST_METHOD": "POST", "CONTENT_LENGTH": "8",
                                                     "CONTENT_TYPE": " application/x-www-form-urlencoded ;charset=UTF-8"},
             b"name=Bob", b"name = Bob \r\n", b"Bob"),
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
                self.fresh()
                run = self.run_gateway(cgi, body)
                self.assertEqual(run.message(), want_pairs)
                self.assertEqual(run.page, builtin_page(want_name, b""))
                self.assert_mailed(run, subject=b"", mailto=b"", sender=b"")

    def test_other_content_types_are_recorded_whole(self):
        multipart = (b"--XyZ\r\nContent-Disposition: form-data; name=\"mailto\"\r\n\r\nsales\r\n--XyZ--\r\n")
        cases = [
            ("multipart without a boundary", "multipart/form-data", multipart, str(len(multipart)),
             b"Input = " + multipart.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n") + b"\r\n"),
            ("multipart with a boundary too long", "multipart/form-data; boundary=" + "b" * 71, multipart,
             str(len(multipart)), b"Input = " + multipart.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n") + b"\r\n"),
            ("a type that only begins like the form type", "application/x-www-form-urlencodedx", b"name=Bob", "8",
             b"Input = name=Bob\r\n"),
            ("no length gives an empty Input line", "text/plain", b"ignored", None, b"Input = \r\n"),
            ("byte 0 ends the recorded text", "text/plain", b"ab\0cd", "5", b"Input = ab\r\n"),
        ]
        for label, content_type, body, length, want in cases:
            with self.subTest(label):
                self.fresh()
                cgi = {"REQUEST_METHOD": "POST", "CONTENT_TYPE": content_type}
                if length is not None:
                    cgi["CONTENT_LENGTH"] = length
                run = self.run_gateway(cgi, body)
                self.assertEqual(run.message(), want)
                self.assertEqual(run.page, builtin_page(b"", b""))
                self.assert_mailed(run, subject=b"", mailto=b"", sender=b"")

    def test_no_byte_past_the_counted_length_is_taken(self):
        cases = [
            # Past 4095 bytes the rest of the announced body is read and dropped.
            ("capped at 4095", "4096", b"a=" + b"x" * 5000, 4096,
             b"a = " + b"x" * 4093 + b" \r\nTovanel-Cut = kept 4095 of 4096 bytes \r\n"),
            ("huge length is capped", "99999999999", b"a=" + b"x" * 5000, 5002,
             b"a = " + b"x" * 4093 + b" \r\nTovanel-Cut = kept 4095 of 99999999999 bytes \r\n"),
            ("0x1A ends the text", "10", b"a=1\x1ab=2&c=3", 10, b"a = 1 \r\n"),
            ("last counted byte is CR", "4", b"a=1\r\nb=2", 4, b"a = 1  \r\n"),
            ("pair counts as two bytes", "5", b"a=1\r\nb=2", 5, b"a = 1  \r\n"),
            ("short input is the body", "100", b"a=1", 3, b"a = 1 \r\n"),
        ]
        for label, length, body, want_offset, want_pairs in cases:
            with self.subTest(label):
                self.fresh()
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
        self.assertEqual(run.message(), b"a = " + b"y" * 4093 + b" \r\nTovanel-Cut = kept 4095 of 5002 bytes \r\n")
        self.assertRegex(run.stderr, rb"^tovanel: \S+\.txt: form cut: kept 4095 of 5002 bytes\r?\n$")
        self.assertIsNotNone(run.args, "a cut form is still mailed")

    def test_escapes_in_lower_case_decode_like_capitals(self):
        run = self.run_gateway({"REQUEST_METHOD": "GET", "QUERY_STRING": "name=Zo%c3%ab&subject=caf%c3%A9+%e2%9c%93"
                                                                          "&comment=%2f%3a%3b%3c%3d%3e%7b%7D"})
        self.assertEqual(run.message(), b"name = Zo\xc3\xab \r\nsubject = caf\xc3\xa9 \xe2\x9c\x93 \r\n"
                                        b"comment = /:;<=>{} \r\n")
        self.assertEqual(run.page, builtin_page(b"Zo\xc3\xab", b""))
        self.assertEqual(run.arg(b"-s"), b"caf\xc3\xa9 \xe2\x9c\x93")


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
                self.fresh()
                run = self.page_run(content)
                self.assertEqual(run.page, want)
                self.assert_mailed(run)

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
        for label, blat_exit in [("exit 1", 1), ("abnormal end", "abort")]:
            with self.subTest(label):
                run = self.run_gateway({"REQUEST_METHOD": "GET", "QUERY_STRING": "name=Bob&mailto=sales"},
                                       blat_exit=blat_exit)
                self.assertEqual(run.page, builtin_page(b"Bob", b"sales") + FAILURE_LINE)
                self.assertIsNotNone(run.args)
                self.assertEqual(self.output_file(), REPORT)

    def test_missing_or_unrunnable_mailer_gives_the_failure_line(self):
        for label, mode in [("missing", None), ("not executable", 0o644), ("not a program", 0o755)]:
            with self.subTest(label):
                self.fresh()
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
        self.assert_mailed(run)

    def test_every_value_reaches_the_mailer_as_one_argument(self):
        query = "subject=a%22b%26c%3Ed+%7C+%24%28id%29%60x%60%3B+%27q%27&sender=&mailto="
        run = self.run_gateway({"REQUEST_METHOD": "GET", "QUERY_STRING": query})
        self.assert_mailed(run, subject=b"a\"b&c>d | $(id)`x`; 'q'", mailto=b"", sender=b"")
        self.assertEqual(self.work_files(), [TARGET.mailer_file], "no other file appears")

    def test_server_setting(self):
        cases = [
            ("127 characters", "s" * 127, b"s" * 127),
            ("128 characters", "s" * 128, b""),
            ("escapes", 'a\\b"c', b'a\\b"c'),
            ("no value", None, b""),
        ]
        for label, server, want in cases:
            with self.subTest(label):
                self.fresh()
                self.write_settings({settings_file.MAILER_KEY: {"SMTP server": server}})
                run = self.run_gateway({"REQUEST_METHOD": "GET", "QUERY_STRING": "name=Bob"})
                self.assertEqual(run.arg(b"-server"), want)
        with self.subTest("settings file named but missing"):
            self.fresh()
            os.remove(self.settings)
            run = self.run_gateway({"REQUEST_METHOD": "GET", "QUERY_STRING": "name=Bob"})
            if TARGET.name == "wine":
                # The registry has no file to miss: the values are simply unset.
                self.assertEqual(run.arg(b"-server"), b"")
            else:
                self.assertIsNone(run.args, "nothing is mailed on settings that cannot be read")
                self.assertTrue(run.page.endswith(FAILURE_LINE))
                self.assertRegex(run.stderr, rb"^tovanel: \S+\.txt: not mailed: settings file .*\n$")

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
               "REQUEST_METHOD": "GET", "QUERY_STRING": "name=Bob"}
        TARGET.use_settings(self.settings)
        completed = TARGET.run(gp.GATEWAY, subprocess.DEVNULL, cwd=self.work, env=TARGET.environment(env),
                               stdout=write_end, timeout=30)
        os.close(write_end)
        self.assertEqual(completed.returncode, 0)
        self.assertTrue(os.path.exists(os.path.join(self.work, "blat-args")), "the hand-off still happens")


@unittest.skipUnless(TARGET.name == "linux", "POSIX modes, descriptors and signals; Wine shows none of them")
class WhatTheMailerInherits(GatewayTest):
    def test_the_message_file_and_the_output_file_are_private_under_umask_022(self):
        run = self.run_gateway({"REQUEST_METHOD": "GET", "QUERY_STRING": "name=Bob"},
                               in_child=lambda: os.umask(0o022))
        for path in (os.path.join(self.temp, run.messages[0]), os.path.join(self.temp, "tovanel.output")):
            with self.subTest(os.path.basename(path)):
                mode = stat.S_IMODE(os.stat(path).st_mode)
                self.assertEqual(mode, 0o600, "got %o, want 600" % mode)

    def test_the_mailer_gets_no_descriptor_but_its_standard_three(self):
        # A page file and the settings file are open in the gateway too.
        self.write_work_file("thanks.htm", b"Thanks")
        run = self.run_gateway({"REQUEST_METHOD": "GET", "QUERY_STRING": "name=Bob&Tovanel-Page=thanks.htm"})
        self.assertEqual(run.page, b"Thanks\r\n")
        self.assertEqual(run.descriptors(), [0, 1, 2])

    def test_how_the_mailer_ended_shows_when_the_web_server_ignores_sigchld(self):
        def ignore_sigchld():
            signal.signal(signal.SIGCHLD, signal.SIG_IGN)

        with self.subTest("sent"):
            run = self.run_gateway({"REQUEST_METHOD": "GET", "QUERY_STRING": "name=Bob"}, in_child=ignore_sigchld)
            self.assertEqual(run.page, builtin_page(b"Bob", b""))
            self.assertIsNotNone(run.args, "the mailer was started")
            self.assertEqual(run.stderr, b"", "no failure is logged")
        with self.subTest("failed"):
            run = self.run_gateway({"REQUEST_METHOD": "GET", "QUERY_STRING": "name=Bob"}, blat_exit=75,
                                   in_child=ignore_sigchld)
            self.assertEqual(run.page, builtin_page(b"Bob", b"") + FAILURE_LINE)

    def test_the_mailer_gets_its_settings_file_and_time_zone(self):
        run = self.run_gateway({"REQUEST_METHOD": "GET", "QUERY_STRING": "name=Bob", "TZ": "Europe/Berlin"})
        environment = run.environment()
        self.assertEqual(environment.get(b"TOVANEL_SETTINGS"), os.fsencode(self.settings))
        self.assertEqual(environment.get(b"TZ"), b"Europe/Berlin")


class TakenNames(GatewayTest):
    def test_a_taken_name_is_left_alone_and_the_next_free_one_used(self):
        # Take the names of this second and the next few, so that the run
        # meets a taken name whenever it starts, on a loaded machine too.
        start = time.time()
        planted = {}
        for offset in range(10):
            t = time.gmtime(start + offset)
            name = "Tovanel%02d%02d%02d-%02d%02d%02d.txt" % (t.tm_mday, t.tm_mon, t.tm_year - 1900,
                                                             t.tm_hour, t.tm_min, t.tm_sec)
            planted[name] = b"earlier record %d\r\n" % offset
            with open(os.path.join(self.temp, name), "wb") as f:
                f.write(planted[name])
        run = self.run_gateway({"REQUEST_METHOD": "GET", "QUERY_STRING": "name=Bob"})
        self.assertLess(time.time() - start, len(planted) - 1, "the run must fall inside the planted seconds")
        new = [m for m in run.messages if m not in planted]
        self.assertEqual(len(new), 1)
        self.assertRegex(new[0], r"-1\.txt$")
        for name, text in planted.items():
            with open(os.path.join(self.temp, name), "rb") as f:
                self.assertEqual(f.read(), text)
        self.assertEqual(run.mailed_file, TARGET.path(os.path.join(self.temp, new[0])))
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
                self.fresh()
                self.write_settings({settings_file.MAILER_KEY: {"SMTP server": "smtp.example.org"},
                                     settings_file.GATEWAY_KEY: {"Allowed recipients": allowed}})
                run = self.run_gateway({"REQUEST_METHOD": "GET", "QUERY_STRING": "name=Bob&mailto=" + mailto})
                self.assertEqual(len(run.messages), 1, "the record stays")
                if want_mailed:
                    self.assertIsNotNone(run.args)
                    self.assertFalse(run.page.endswith(FAILURE_LINE))
                    self.assertEqual(run.stderr, b"")
                else:
                    self.assertIsNone(run.args)
                    self.assertTrue(run.page.endswith(b"</BODY></HTML>\r\n" + FAILURE_LINE))
                    self.assertRegex(run.stderr, rb"^tovanel: \S+\.txt: not mailed: recipient .*\r?\n$")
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
                self.fresh()
                run = self.run_gateway({"REQUEST_METHOD": "GET", "QUERY_STRING": "sender=" + sender})
                self.assertEqual(run.arg(b"-f"), want)

    def test_line_ends_in_the_subject_become_spaces(self):
        run = self.run_gateway({"REQUEST_METHOD": "GET", "QUERY_STRING": "subject=Hi%0D%0ABcc%3A+x%40y.org"})
        self.assertEqual(run.arg(b"-s"), b"Hi  Bcc: x@y.org")


class SettingsFileWriter(unittest.TestCase):
    def test_each_kind_of_value_is_written_as_a_registry_export_writes_it(self):
        got = settings_file.text({
            settings_file.MAILER_KEY: {"SMTP server": 'a\\b"c', "Sender": None},
            settings_file.GATEWAY_KEY: {"Max recipients": settings_file.dword(10),
                                        "Allowed recipients": settings_file.multi_string(["ab", "c"])},
            settings_file.GATEWAY_KEY + r"\Aliases": {"team": "a@example.org, b"},
        })
        want = "\r\n".join([
            "Windows Registry Editor Version 5.00", "",
            r"[HKEY_LOCAL_MACHINE\SOFTWARE\Public Domain\Blat]", r'"SMTP server"="a\\b\"c"', "",
            r"[HKEY_LOCAL_MACHINE\SOFTWARE\Tovanel]", '"Max recipients"=dword:0000000a',
            '"Allowed recipients"=hex(7):61,00,62,00,00,00,63,00,00,00,00,00', "",
            r"[HKEY_LOCAL_MACHINE\SOFTWARE\Tovanel\Aliases]", '"team"="a@example.org, b"', "",
        ])
        self.assertEqual(got, want)


if __name__ == "__main__":
    gp.main("GATEWAY", "RECORDING_BLAT")
