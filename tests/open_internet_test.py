"""Runs the built gateway as hostile visitors on the open internet would and
checks that it holds: settings it cannot read close the gate, requests that
are no submission leave nothing, floods are bounded before anything is
written, only pages are served, planted files are refused, the mailer gets
nothing of the request, and every refusal leaves one log line.

Usage: open_internet_test.py GATEWAY RECORDING_BLAT [unittest options]

With TOVANEL_TARGET=wine both are the Windows builds, run under Wine; the
settings are then the registry, and the cases that need POSIX files (FIFOs,
symbolic links, owners, modes, a settings file as a whole) are skipped.
"""

import fcntl
import os
import pwd
import re
import socket
import stat
import struct
import subprocess
import time
import unittest

import gateway_harness as gp
import settings_file
from gateway_harness import FAILURE_LINE, HEADER, REPORT, TARGET, builtin_page
from settings_file import GATEWAY_KEY, MAILER_KEY, Raw, dword, multi_string

ON_LINUX = TARGET.name == "linux"
POSIX_ONLY = "POSIX files (FIFOs, links, owners, modes); Wine shows none of them"

REFUSAL_PAGE = (b"<HEAD><TITLE>Submission not accepted</TITLE></HEAD>\r\n"
                b"<BODY>Your submission was not accepted. Please try again later.</BODY></HTML>\r\n")
HTML_TYPE = b"Content-type: text/html\r\n\r\n"
GET_NOT_ALLOWED = b"Status: 405 Method Not Allowed\r\nAllow: POST\r\n"
TOO_MANY = b"Status: 429 Too Many Requests\r\nRetry-After: 60\r\n"
NO_SPACE = b"Status: 503 Service Unavailable\r\n"
PAGE_END = b"</BODY></HTML>\r\n"

# The largest "Minimum free space" the gateway takes, in MiB (16 TiB): no
# test machine has that much free.
MOST_FREE_MIB = 16 * 1024 * 1024
LIST_ROOM = 65535
# Stands for TEMP, as the gateway names it, in a log pattern.
TEMP_DIR = b"<TEMP>"

# What a step of a table must end in.
MAILED = ("mailed",)
HONEYPOT = ("honeypot",)


def answer(stdout):
    """No submission: exactly stdout, nothing recorded or logged, the announced body read."""
    return ("answer", stdout)


def not_mailed(reason):
    """Recorded, the reply page and the failure line, the log line 'not mailed: REASON' (a pattern)."""
    return ("not mailed", reason)


def refused(status_lines, reason):
    """Refused before the record with the refusal page and 'refused: REASON' (a pattern)."""
    return ("refused", status_lines, reason)


def post(body=b"name=Bob&mailto=webmaster", **cgi):
    env = {"REQUEST_METHOD": "POST", "CONTENT_TYPE": "application/x-www-form-urlencoded",
           "CONTENT_LENGTH": str(len(body))}
    env.update(cgi)
    return env, body


def get(query="name=Bob&mailto=webmaster", body=b"", **cgi):
    return dict(cgi, REQUEST_METHOD="GET", QUERY_STRING=query), body


def settings_line(taken_as):
    return rb"tovanel: settings: .+; taken as " + re.escape(taken_as.encode())


def recipients(count):
    return "%2C".join("member%d" % i for i in range(count))


class OpenInternetTest(gp.GatewayTest):
    def use(self, gateway=None, mailer=None):
        """Makes the settings the SMTP server, the mailer values and the gateway values given."""
        mailer_values = {"SMTP server": "smtp.example.org"}
        mailer_values.update(mailer or {})
        self.write_settings({MAILER_KEY: mailer_values, GATEWAY_KEY: gateway or {}})

    def recorded(self):
        return len([f for f in os.listdir(self.temp) if f.startswith("Tovanel")])

    def message_pattern(self):
        """The start of a log line about a message file in TEMP."""
        in_temp = TARGET.path(os.path.join(self.temp, "x"))[:-1]
        return rb"tovanel: " + re.escape(in_temp) + rb"Tovanel\d{6,7}-\d{6}(-\d+)?\.txt"

    def assert_log(self, run, *patterns):
        """Checks that standard error holds exactly one line per pattern, each matching it whole."""
        lines = run.stderr.replace(b"\r\n", b"\n").split(b"\n")
        self.assertEqual(lines[-1], b"", "the log ends with a whole line: %r" % run.stderr)
        lines = lines[:-1]
        self.assertEqual(len(lines), len(patterns), "got log %r, want %d lines like %r" % (lines, len(patterns),
                                                                                             patterns))
        for line, pattern in zip(lines, patterns):
            self.assertIsNotNone(re.fullmatch(pattern, line), "got log line %r, want %r" % (line, pattern))

    def assert_outcome(self, run, want, new_records, request_body, log=()):
        """Checks that run, which made new_records message files, ended as want says (see MAILED,
        answer, not_mailed, refused), after log's lines. TEMP_DIR in a reason stands for TEMP."""
        kind = want[0]
        if kind == "answer":
            self.assertEqual(run.stdout, want[1])
            self.assertEqual(new_records, 0, "nothing is recorded")
            self.assertIsNone(run.args, "the mailer is not started")
            self.assertEqual(run.stdin_offset, len(request_body), "the announced body is read and dropped")
            self.assert_log(run, *log)
            return
        if kind == "refused":
            self.assertEqual(run.stdout, want[1] + HTML_TYPE + REFUSAL_PAGE)
            self.assertEqual(new_records, 0, "nothing is recorded")
            self.assertIsNone(run.args, "the mailer is not started")
            self.assertEqual(run.stdin_offset, len(request_body), "the announced body is read and dropped")
            reason = want[2].replace(TEMP_DIR, re.escape(TARGET.path(self.temp)))
            self.assert_log(run, *log, rb"tovanel: -: refused: " + reason)
            return
        self.assertEqual(new_records, 1, "the submission is recorded")
        if kind == "mailed":
            self.assertIsNotNone(run.args, "the mailer is started")
            self.assertTrue(run.stdout.endswith(PAGE_END), run.stdout[-120:])
            self.assert_log(run, *log)
        elif kind == "honeypot":
            self.assertIsNone(run.args, "the mailer is not started")
            self.assertTrue(run.stdout.endswith(PAGE_END), "the answer of a mailed submission")
            self.assert_log(run, *log, self.message_pattern() + rb": not mailed: honeypot field \"[^\"]+\" filled")
        else:
            self.assertIsNone(run.args, "the mailer is not started")
            self.assertTrue(run.stdout.endswith(PAGE_END + FAILURE_LINE), run.stdout[-120:])
            self.assertNotIn(b"not mailed", run.stdout, "the reason is for the administrator only")
            self.assert_log(run, *log, self.message_pattern() + rb": not mailed: " + want[1])

    def elsewhere(self):
        """A file in TEMP that a planted link points to."""
        return os.path.join(self.temp, "elsewhere")

    def plant_hard_link(self, path):
        with open(self.elsewhere(), "wb") as f:
            f.write(b"keep")
        os.link(self.elsewhere(), path)

    def plant_symbolic_link(self, path):
        with open(self.elsewhere(), "wb") as f:
            f.write(b"keep")
        os.symlink(self.elsewhere(), path)

    def plant_another_users_file(self, path):
        if os.geteuid() != 0:
            self.skipTest("only root can give a file away")
        with open(path, "wb") as f:
            f.write(b"keep")
        os.chown(path, pwd.getpwnam("nobody").pw_uid, -1)

    def plant_lock_held_elsewhere(self, path):
        """A file at path whose lock this process holds until the test's cleanups."""
        holder = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
        self.addCleanup(os.close, holder)
        os.write(holder, b"keep")
        # Both kinds: the POSIX build locks with flock, and Wine takes a
        # Windows lock as a POSIX record lock.
        fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
        fcntl.lockf(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)

    def assert_planted_files_kept(self, planted):
        """Checks that each planted file, and the file a planted link points to, holds what it held."""
        for path in (self.elsewhere(), planted):
            # A FIFO or a folder holds nothing to compare.
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), b"keep", path)

    def runs_in_one_minute(self, prepare, requests):
        """Calls prepare(), then runs each (cgi, body) of requests in turn, all in one clock minute
        (the rate counts per minute, so a run that crosses one starts over). Returns, per request,
        the run and the count of message files it made."""
        for _ in range(3):
            self.fresh()
            prepare()
            minute = int(time.time() // 60)
            runs = []
            for cgi, body in requests:
                before = self.recorded()
                run = self.run_gateway(cgi, body)
                runs.append((run, self.recorded() - before))
            if int(time.time() // 60) == minute:
                return runs
        self.fail("three tries each crossed a minute")

    def check_table(self, cases):
        """Runs cases of (name, gateway settings, settings log line or None, [(request, want)])."""
        for label, gateway, taken_as, steps in cases:
            with self.subTest(label):
                runs = self.runs_in_one_minute(lambda: self.use(gateway), [request for request, _ in steps])
                log = (settings_line(taken_as),) if taken_as else ()
                for number, ((run, new_records), (request, want)) in enumerate(zip(runs, steps), 1):
                    with self.subTest(label, step=number):
                        self.assert_outcome(run, want, new_records, request[1], log)


class SharedSpool(OpenInternetTest):
    """A TEMP that other users may write in: each submission says so, and the rate file is not used there."""

    def test_a_shared_temp_is_logged_and_keeps_no_rate_or_state_file(self):
        def writable(mode):
            return lambda: os.chmod(self.temp, mode)

        def anothers():
            if os.geteuid() != 0:
                self.skipTest("only root can give a folder away")
            os.chown(self.temp, pwd.getpwnam("nobody").pw_uid, -1)
            os.chmod(self.temp, 0o700)

        hint = rb"; keep message files in a private spool \(docs/deployment\.md, \"A private spool\"\)"
        cases = [
            ("group-writable", writable(0o770), b"is writable by group or others"),
            ("sticky and open to all, as /tmp", writable(0o1777), b"is writable by group or others"),
            ("another user's", anothers, b"belongs to another user"),
        ]
        if not ON_LINUX:
            self.skipTest(POSIX_ONLY)
        for label, make_shared, why in cases:
            with self.subTest(label):
                self.fresh()
                make_shared()
                self.use({"Submissions per minute": "1"})
                temp = re.escape(TARGET.path(self.temp))
                # Twice over the limit, and both mailed: the count is not kept here.
                for _ in range(2):
                    before = self.recorded()
                    run = self.run_gateway(*post())
                    shared = rb"tovanel: -: " + temp + b": " + why
                    not_kept = self.message_pattern() + b": state not kept: " + temp + b": " + why
                    self.assert_outcome(run, MAILED, self.recorded() - before, post()[1],
                                        (shared + hint, rb"tovanel: -: rate limit not applied: " + temp + b": " + why,
                                         not_kept))
                self.assertFalse(os.path.exists(os.path.join(self.temp, "tovanel.rate")), "no rate file is made")
                self.assertFalse(os.path.exists(os.path.join(self.temp, "tovanel.state")), "no state file is made")

    def test_a_private_temp_says_nothing(self):
        os.chmod(self.temp, 0o755)
        self.use({"Submissions per minute": "1"})
        run = self.run_gateway(*post())
        self.assert_outcome(run, MAILED, 1, post()[1])
        self.assertTrue(os.path.exists(os.path.join(self.temp, "tovanel.rate")))
        self.assertTrue(os.path.exists(os.path.join(self.temp, "tovanel.state")))


class Methods(OpenInternetTest):
    def test_allowed_methods_post_refuses_get_and_names_only_post(self):
        get_refused = refused(GET_NOT_ALLOWED, b"GET is not an allowed method")
        only_post = answer(GET_NOT_ALLOWED + b"\r\n")
        cases = [
            ("POST is mailed", post(), MAILED),
            ("GET gets the refusal page", get(), get_refused),
            ("a refused GET still takes its announced body", get(body=b"name=Bob", CONTENT_LENGTH="8"), get_refused),
            ("HEAD is told only POST", ({"REQUEST_METHOD": "HEAD", "QUERY_STRING": "name=Bob"}, b""), only_post),
            ("PUT is told only POST and its body is dropped",
             ({"REQUEST_METHOD": "PUT", "CONTENT_LENGTH": "8"}, b"name=Bob"), only_post),
            ("GET without a query is no submission", get(""), answer(HEADER)),
        ]
        table = [(label, {"Allowed methods": "POST"}, None, [(request, want)]) for label, request, want in cases]
        table += [
            ("names in any case with blanks", {"Allowed methods": " post "}, None, [(get(), get_refused)]),
            ("both, in another order and case", {"Allowed methods": "post ,Get"}, None, [(get(), MAILED)]),
        ]
        self.check_table(table)


class RateLimit(OpenInternetTest):
    def test_submissions_per_minute_count_each_client(self):
        def from_client(remote, forwarded=None):
            cgi = {"REMOTE_ADDR": remote} if remote else {}
            if forwarded:
                cgi["HTTP_X_FORWARDED_FOR"] = forwarded
            return post(**cgi)

        too_many = refused(TOO_MANY, b"rate limit for this client")
        cases = [
            ("the sixth of one client is refused, another client passes", {"Submissions per minute": "5"}, None,
             [(from_client("203.0.113.7"), MAILED)] * 5 + [(from_client("203.0.113.7"), too_many),
                                                           (from_client("203.0.113.8"), MAILED)]),
            ("as a dword", {"Submissions per minute": dword(2)}, None,
             [(from_client("192.0.2.1"), MAILED)] * 2 + [(from_client("192.0.2.1"), too_many)]),
            ("a decimal string with blanks", {"Submissions per minute": " 1 "}, None,
             [(from_client("192.0.2.1"), MAILED), (from_client("192.0.2.1"), too_many)]),
            ("IPv6 clients in one /64 share a count", {"Submissions per minute": "1"}, None,
             [(from_client("2001:db8:1:2::1"), MAILED), (from_client("2001:db8:1:2:ffff::9"), too_many),
              (from_client("2001:db8:1:3::1"), MAILED)]),
            ("an IPv4-mapped address is its IPv4 client", {"Submissions per minute": "1"}, None,
             [(from_client("192.0.2.5"), MAILED), (from_client("::ffff:192.0.2.5"), too_many)]),
            ("no REMOTE_ADDR is one shared client", {"Submissions per minute": "1"}, None,
             [(from_client(None), MAILED), (from_client(None), too_many)]),
            ("behind a trusted proxy the forwarded client counts",
             {"Submissions per minute": "1", "Trusted proxies": "127.0.0.1, 10.0.0.0/8"}, None,
             [(from_client("127.0.0.1", "203.0.113.7"), MAILED), (from_client("127.0.0.1", "203.0.113.8"), MAILED),
              (from_client("10.1.2.3", "203.0.113.7"), too_many),
              (from_client("127.0.0.1", "203.0.113.9, 10.0.0.5"), MAILED),
              (from_client("127.0.0.1", "203.0.113.9"), too_many)]),
            ("a forwarded port is dropped; a hop that is no address counts by its text, not as the proxy",
             {"Submissions per minute": "1", "Trusted proxies": "127.0.0.1"}, None,
             [(from_client("127.0.0.1", "203.0.113.7:5555"), MAILED),
              (from_client("127.0.0.1", "203.0.113.7:6666"), too_many),
              (from_client("127.0.0.1", "[2001:db8:1:2::1]:443"), MAILED),
              (from_client("127.0.0.1", "2001:db8:1:2::9"), too_many),
              (from_client("127.0.0.1", "unknown"), MAILED), (from_client("127.0.0.1", "unknown"), too_many),
              (from_client("127.0.0.1", "203.0.113.9, garbage"), MAILED), (from_client("127.0.0.1"), MAILED)]),
            ("X-Forwarded-For from a client that is no proxy is not believed",
             {"Submissions per minute": "1", "Trusted proxies": "127.0.0.1"}, None,
             [(from_client("198.51.100.1", "203.0.113.1"), MAILED),
              (from_client("198.51.100.1", "203.0.113.2"), too_many)]),
            ("unusable Trusted proxies trust none",
             {"Submissions per minute": "1", "Trusted proxies": "proxy.example.org"}, "no proxy trusted",
             [(from_client("127.0.0.1", "203.0.113.1"), MAILED),
              (from_client("127.0.0.1", "203.0.113.2"), too_many)]),
        ]
        self.check_table(cases)

    def rate_file(self):
        return os.path.join(self.temp, "tovanel.rate")

    def test_a_stale_minute_lets_the_client_pass_again(self):
        client = {"REMOTE_ADDR": "203.0.113.7"}
        (first, _), (second, _) = self.runs_in_one_minute(lambda: self.use({"Submissions per minute": "1"}),
                                                          [post(**client), post(**client)])
        self.assertIsNotNone(first.args)
        self.assertEqual(second.stdout, TOO_MANY + HTML_TYPE + REFUSAL_PAGE)
        with open(self.rate_file(), "r+b") as f:
            image = bytearray(f.read())
            # The minute of every slot (see src/guards/rate_limit.h) set to
            # one long past.
            for slot in range(32, len(image) - 15, 16):
                image[slot + 8:slot + 12] = struct.pack("<I", 0)
            f.seek(0)
            f.write(image)
        run = self.run_gateway(*post(**client))
        self.assertIsNotNone(run.args, "an old minute's count does not hold")
        self.assertEqual(run.stderr, b"")

    def test_the_rate_file_is_fixed_private_and_holds_no_address(self):
        self.use({"Submissions per minute": "100"})
        sizes = set()
        for i in range(20):
            self.run_gateway(*post(REMOTE_ADDR="203.0.113.%d" % i))
            sizes.add(os.path.getsize(self.rate_file()))
        self.assertEqual(sizes, {32 + 1024 * 16}, "one fixed size, whatever the traffic")
        with open(self.rate_file(), "rb") as f:
            image = f.read()
        self.assertEqual(image[:8], b"TOVRATE1")
        for i in range(20):
            address = "203.0.113.%d" % i
            self.assertNotIn(address.encode(), image)
            self.assertNotIn(socket.inet_aton(address), image[32:], address + " packed")
        if ON_LINUX:
            mode = stat.S_IMODE(os.stat(self.rate_file()).st_mode)
            self.assertEqual(mode, 0o600, "got %o, want 600" % mode)

    def test_a_rate_file_of_another_format_is_started_afresh(self):
        with open(self.rate_file(), "wb") as f:
            f.write(b"not a rate file" * 7)
        (first, _), (second, _) = self.runs_in_one_minute(lambda: self.use({"Submissions per minute": "1"}),
                                                          [post(), post()])
        self.assertIsNotNone(first.args)
        self.assertEqual(second.stdout, TOO_MANY + HTML_TYPE + REFUSAL_PAGE)
        self.assertEqual(os.path.getsize(self.rate_file()), 32 + 1024 * 16)

    def test_a_rate_file_that_cannot_be_used_lets_the_submission_pass(self):
        cases = [
            ("a hard link", self.plant_hard_link, True),
            ("a symbolic link", self.plant_symbolic_link, False),
            ("a FIFO", os.mkfifo, False),
            ("another user's file", self.plant_another_users_file, False),
            ("its lock held by another process", self.plant_lock_held_elsewhere, True),
        ]
        for label, plant, on_wine in cases:
            with self.subTest(label):
                if not (ON_LINUX or on_wine):
                    self.skipTest(POSIX_ONLY)
                self.fresh()
                self.use({"Submissions per minute": "1"})
                plant(self.rate_file())
                for attempt in range(2):
                    run = self.run_gateway(*post())
                    self.assertIsNotNone(run.args, "attempt %d passes: this guard prefers availability" % attempt)
                    self.assert_log(run, rb"tovanel: -: rate limit not applied: .*" +
                                    re.escape(TARGET.path(self.rate_file())) + rb".*")
                self.assert_planted_files_kept(self.rate_file())


class FreeSpace(OpenInternetTest):
    def test_minimum_free_space_refuses_before_the_record(self):
        free_mib = os.statvfs(self.temp).f_bavail * os.statvfs(self.temp).f_frsize // (1024 * 1024)
        if free_mib >= MOST_FREE_MIB:
            self.skipTest("the test disk has more free space than the largest minimum")
        cases = [
            ("none required", {"Minimum free space": "0"}, None, [(post(), MAILED)]),
            ("less free than required", {"Minimum free space": str(MOST_FREE_MIB)}, None,
             [(post(), refused(NO_SPACE, b"less than %d MiB free in " % MOST_FREE_MIB + TEMP_DIR)),
              (post(b"name=Bob&" + b"x" * 6000), refused(NO_SPACE, b"less than .+"))]),
            ("as a dword", {"Minimum free space": dword(MOST_FREE_MIB)}, None,
             [(get(), refused(NO_SPACE, b"less than %d MiB free in " % MOST_FREE_MIB + TEMP_DIR))]),
        ]
        self.check_table(cases)


class Honeypot(OpenInternetTest):
    def test_a_filled_honeypot_answers_as_mailed_and_mails_nothing(self):
        self.write_work_file("thanks.htm", b"<P>Thanks")
        cases = [
            ("filled", "name=Bob&mailto=webmaster", "&website_url=http%3A%2F%2Fspam.example", True),
            ("with a page file", "name=Bob&Tovanel-Page=thanks.htm", "&website_url=x", True),
            ("filled as the first field", "mailto=webmaster", "&website_url=x", True),
            ("only blanks", "name=Bob&mailto=webmaster", "&website_url=+%09+", False),
            ("empty", "name=Bob&mailto=webmaster", "&website_url=", False),
            ("a name that differs in case", "name=Bob&mailto=webmaster", "&Website_URL=x", False),
        ]
        self.use({"Honeypot field": "website_url"})
        for label, form, honeypot, caught in cases:
            with self.subTest(label):
                plain = self.run_gateway(*post(form.encode()))
                self.assertIsNotNone(plain.args)
                run = self.run_gateway(*post((form + honeypot).encode()))
                self.assertEqual(run.stdout, plain.stdout, "the bot must not learn")
                new = sorted(set(run.messages) - set(plain.messages))
                self.assertEqual(len(new), 1, "recorded")
                with open(os.path.join(self.temp, new[0]), "rb") as f:
                    self.assertIn(b"\r\n" + honeypot[1:].split("=")[0].encode() + b" = ", f.read())
                if caught:
                    self.assertIsNone(run.args, "the mailer is not started")
                    self.assert_log(run, self.message_pattern() +
                                    rb": not mailed: honeypot field \"website_url\" filled")
                else:
                    self.assertIsNotNone(run.args, "the mailer is started")
                    self.assertEqual(run.stderr, b"")


class Origins(OpenInternetTest):
    def test_a_get_must_name_a_listed_origin_while_origins_are_listed(self):
        listed = {"Allowed origins": "https://forms.example.org"}
        unnamed = not_mailed(b"a GET with neither Origin nor Referer, while Allowed origins is set")
        cases = [
            ("a GET with neither, as a cross-site image without a referrer sends it", listed, get(), unnamed),
            ("a GET with an empty Referer", listed, get(HTTP_REFERER=""), unnamed),
            ("a GET from a listed page", listed, get(HTTP_REFERER="https://forms.example.org/contact.html"), MAILED),
            ("a POST with neither still passes: every browser's POST names its origin", listed, post(), MAILED),
            ("a GET with neither and no origins listed", {}, get(), MAILED),
        ]
        self.check_table([(label, settings, None, [(request, want)]) for label, settings, request, want in cases])

    def test_only_listed_origins_are_mailed(self):
        listed = {"Allowed origins": "https://forms.example.org, http://localhost:8080 http://[2001:db8::1]"}
        not_listed = b"origin of \"%s\" not in Allowed origins"
        cases = [
            ("the listed origin", {"HTTP_ORIGIN": "https://forms.example.org"}, MAILED),
            ("scheme and host in capitals", {"HTTP_ORIGIN": "HTTPS://Forms.Example.ORG"}, MAILED),
            ("the default port named", {"HTTP_ORIGIN": "https://forms.example.org:443"}, MAILED),
            ("another port", {"HTTP_ORIGIN": "https://forms.example.org:8443"},
             not_mailed(not_listed % b"https://forms.example.org:8443")),
            ("another scheme", {"HTTP_ORIGIN": "http://forms.example.org"},
             not_mailed(not_listed % b"http://forms.example.org")),
            ("a listed port", {"HTTP_ORIGIN": "http://localhost:8080"}, MAILED),
            ("the listed host on its default port", {"HTTP_ORIGIN": "http://localhost"},
             not_mailed(not_listed % b"http://localhost")),
            ("an IPv6 address in another spelling", {"HTTP_ORIGIN": "http://[2001:DB8:0::1]:80"}, MAILED),
            ("null", {"HTTP_ORIGIN": "null"}, not_mailed(not_listed % b"null")),
            ("a path is no origin", {"HTTP_ORIGIN": "https://forms.example.org/"},
             not_mailed(not_listed % b"https://forms.example.org/")),
            ("another site", {"HTTP_ORIGIN": "https://evil.example"}, not_mailed(not_listed % b"https://evil.example")),
            ("a listed Referer without Origin", {"HTTP_REFERER": "https://forms.example.org/contact.html?a=1#b"},
             MAILED),
            ("a Referer from another site", {"HTTP_REFERER": "https://evil.example/forms.example.org"},
             not_mailed(not_listed % b"https://evil.example/forms.example.org")),
            ("a Referer that is no URL", {"HTTP_REFERER": "forms.example.org"},
             not_mailed(not_listed % b"forms.example.org")),
            ("Origin decides over a listed Referer", {"HTTP_ORIGIN": "https://evil.example",
                                                       "HTTP_REFERER": "https://forms.example.org/"},
             not_mailed(not_listed % b"https://evil.example")),
            ("Origin decides over another Referer", {"HTTP_ORIGIN": "https://forms.example.org",
                                                      "HTTP_REFERER": "https://evil.example/"}, MAILED),
            ("neither header", {}, MAILED),
        ]
        self.check_table([(label, listed, None, [(post(**cgi), want)]) for label, cgi, want in cases])

    def test_unusable_allowed_origins_list_none(self):
        refused_origin = not_mailed(b"origin of \"https://forms.example.org\" not in Allowed origins")
        steps = [(post(HTTP_ORIGIN="https://forms.example.org"), refused_origin),
                 (post(HTTP_REFERER="https://forms.example.org/"), not_mailed(b"origin of .+")),
                 (post(), MAILED)]
        cases = [
            ("no scheme", {"Allowed origins": "https://ok.example.org forms.example.org"}, "no origin listed", steps),
            ("null", {"Allowed origins": "null"}, "no origin listed", steps),
            ("a dword", {"Allowed origins": dword(1)}, "no origin listed", steps),
            ("a list of strings", {"Allowed origins": multi_string(["https://forms.example.org"])},
             "no origin listed", steps),
        ]
        self.check_table(cases)

    # A Referer too long to read whole must not count as no Referer at all,
    # or a request from another site without Origin would pass.
    def test_a_referer_too_long_to_read_is_not_listed(self):
        self.use({"Allowed origins": "https://forms.example.org"})
        body = b"name=Bob&mailto=webmaster"
        run = self.run_gateway(*post(body, HTTP_REFERER="https://evil.example/" + "a" * 2000))
        self.assert_outcome(run, not_mailed(rb"origin of \"https://evil\.example/a+\"\.\.\. not in Allowed origins"),
                            len(run.messages), body)


class MaxRecipients(OpenInternetTest):
    def test_more_recipients_than_allowed_are_not_mailed(self):
        def with_recipients(count):
            return post(b"name=Bob&mailto=" + recipients(count).encode())

        def too_many(count, most):
            return not_mailed(b"%d recipients, more than Max recipients \\(%d\\)" % (count, most))

        cases = [
            ("10 by default", {}, None, [(with_recipients(10), MAILED), (with_recipients(11), too_many(11, 10))]),
            ("set to 2", {"Max recipients": "2"}, None,
             [(with_recipients(2), MAILED), (with_recipients(3), too_many(3, 2))]),
            ("as a dword", {"Max recipients": dword(3)}, None,
             [(with_recipients(3), MAILED), (with_recipients(4), too_many(4, 3))]),
            ("1000 at most", {"Max recipients": "1000"}, None, [(with_recipients(11), MAILED)]),
            ("not a number is 1", {"Max recipients": "ten"}, "1",
             [(with_recipients(1), MAILED), (with_recipients(2), too_many(2, 1))]),
            ("0 is 1", {"Max recipients": "0"}, "1", [(with_recipients(2), too_many(2, 1))]),
            ("over 1000 is 1", {"Max recipients": "1001"}, "1", [(with_recipients(2), too_many(2, 1))]),
            ("a list of strings is 1", {"Max recipients": multi_string(["10"])}, "1",
             [(with_recipients(2), too_many(2, 1))]),
        ]
        self.check_table(cases)


class SettingsFailClosed(OpenInternetTest):
    def test_a_guarding_value_that_cannot_be_used_takes_its_strict_answer(self):
        mailto_refused = not_mailed(b"recipient .+")
        # The longest list read whole: a full address at its end is allowed.
        tail = ", sales@example.org"
        longest = "webmaster" + " " * (LIST_ROOM - len("webmaster") - len(tail)) + tail
        cases = [
            ("Allowed recipients as a list of strings", {"Allowed recipients": multi_string(["webmaster"])},
             "no recipient allowed", [(post(), mailto_refused)]),
            ("Allowed recipients as a dword", {"Allowed recipients": dword(1)}, "no recipient allowed",
             [(post(), mailto_refused)]),
            ("Allowed recipients as hex", {"Allowed recipients": Raw("hex:77,65,62,00")}, "no recipient allowed",
             [(post(), mailto_refused)]),
            ("Allowed recipients one byte over 64 KiB", {"Allowed recipients": longest + " "},
             "no recipient allowed", [(post(), mailto_refused)]),
            ("Allowed recipients of 64 KiB is read whole", {"Allowed recipients": longest}, None,
             [(post(b"name=Bob&mailto=sales%40example.org"), MAILED)]),
            ("Allowed methods not GET or POST", {"Allowed methods": "GET, PUT"}, "POST",
             [(get(), refused(GET_NOT_ALLOWED, b"GET is not an allowed method")), (post(), MAILED)]),
            ("Allowed methods GET alone", {"Allowed methods": "GET"}, "POST",
             [(get(), refused(GET_NOT_ALLOWED, b"GET is not an allowed method"))]),
            ("Allowed methods as a dword", {"Allowed methods": dword(2)}, "POST",
             [(get(), refused(GET_NOT_ALLOWED, b"GET is not an allowed method"))]),
            ("Submissions per minute not a number", {"Submissions per minute": "five"}, "1",
             [(post(), MAILED), (post(), refused(TOO_MANY, b"rate limit for this client"))]),
            ("Submissions per minute 0", {"Submissions per minute": "0"}, "1",
             [(post(), MAILED), (post(), refused(TOO_MANY, b"rate limit for this client"))]),
            ("Submissions per minute over 100000", {"Submissions per minute": "100001"}, "1",
             [(post(), MAILED), (post(), refused(TOO_MANY, b"rate limit for this client"))]),
            ("Submissions per minute with a sign", {"Submissions per minute": "+5"}, "1",
             [(post(), MAILED), (post(), refused(TOO_MANY, b"rate limit for this client"))]),
            ("Minimum free space not a number", {"Minimum free space": "lots"}, "refusing every submission",
             [(post(), refused(NO_SPACE, b"Minimum free space cannot be read"))]),
            ("Minimum free space as hex", {"Minimum free space": Raw("hex:01")}, "refusing every submission",
             [(get(), refused(NO_SPACE, b"Minimum free space cannot be read"))]),
            ("Honeypot field as a dword", {"Honeypot field": dword(1)}, "no honeypot",
             [(post(b"name=Bob&website_url=x"), MAILED)]),
        ]
        self.check_table(cases)

    @unittest.skipUnless(ON_LINUX, "the registry has no file that could be unusable as a whole")
    def test_an_unusable_settings_file_records_and_mails_nothing(self):
        # Each would, if read, allow only POST and demand more free space
        # than there is; the file as a whole is unusable, so the guards before
        # the record do not apply: that keeps the submission.
        guards = ('"Allowed methods"="POST"\r\n"Minimum free space"="%d"\r\n"Allowed recipients"="webmaster"\r\n'
                  % MOST_FREE_MIB)
        header = settings_file.HEADER + "\r\n\r\n"

        def write(text):
            with open(self.settings, "wb") as f:
                f.write(text.encode())

        cases = [
            ("named but missing", os.remove, rb"No such file or directory"),
            ("no header line", lambda path: write("[%s]\r\n%s" % (GATEWAY_KEY, guards)), rb"line 1: .+"),
            ("an unterminated quoted string",
             lambda path: write(header + "[%s]\r\n%s\"Max recipients\"=\"10\r\n" % (GATEWAY_KEY, guards)),
             rb"line 7: .+"),
            ("an unterminated section", lambda path: write(header + "[%s\r\n%s" % (GATEWAY_KEY, guards)),
             rb"line 3: .+"),
            ("over 1 MiB", lambda path: write(header + ";" + "x" * (1024 * 1024) + "\r\n[%s]\r\n%s" %
                                              (GATEWAY_KEY, guards)), rb".+"),
            ("a directory", lambda path: (os.remove(path), os.mkdir(path)), rb".+"),
            ("a FIFO", lambda path: (os.remove(path), os.mkfifo(path)), rb".+"),
        ]
        for label, spoil, why in cases:
            with self.subTest(label):
                self.fresh()
                spoil(self.settings)
                run = self.run_gateway(*get())
                self.assertEqual(run.page, builtin_page(b"Bob", b"webmaster") + FAILURE_LINE)
                self.assertEqual(len(run.messages), 1, "the submission is recorded")
                self.assertIsNone(run.args, "nothing is mailed")
                self.assert_log(run, self.message_pattern() + rb": not mailed: settings file " +
                                re.escape(os.fsencode(self.settings)) + rb": " + why)

    @unittest.skipUnless(ON_LINUX, "the registry has no file that could be absent")
    def test_only_the_default_file_absent_means_nothing_set(self):
        default = os.environ.get("TOVANEL_DEFAULT_SETTINGS")
        if not default:
            self.skipTest("TOVANEL_DEFAULT_SETTINGS does not name the build's default settings file")
        if os.path.lexists(default):
            self.skipTest("the default settings file %s is there; the package tests read it" % default)
        env = {"PATH": "/usr/bin:/bin", "TEMP": self.temp, "REQUEST_METHOD": "GET",
               "QUERY_STRING": "name=Bob&mailto=webmaster"}
        completed = subprocess.run([gp.GATEWAY], cwd=self.work, env=env, stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=30)
        self.assertEqual(completed.stdout, HEADER + builtin_page(b"Bob", b"webmaster"))
        self.assertEqual(completed.stderr, b"")
        call = gp.MailerCall(self, gp.read_mailer_records(self.work))
        self.assertEqual(call.arg(b"-t"), b"webmaster", "a bare name passes when nothing is set")
        self.assertEqual(call.arg(b"-server"), b"")


class Order(OpenInternetTest):
    def test_the_checks_come_in_their_order(self):
        space = {"Minimum free space": str(MOST_FREE_MIB)}
        origins = {"Allowed origins": "https://forms.example.org"}
        evil = {"HTTP_ORIGIN": "https://evil.example"}
        eleven = b"name=Bob&mailto=" + recipients(11).encode()
        cases = [
            ("method before rate: a refused GET is not counted",
             {"Allowed methods": "POST", "Submissions per minute": "1"}, None,
             [(get(), refused(GET_NOT_ALLOWED, b"GET is not an allowed method")), (post(), MAILED),
              (post(), refused(TOO_MANY, b"rate limit for this client"))]),
            ("rate before free space", dict(space, **{"Submissions per minute": "1"}), None,
             [(post(), refused(NO_SPACE, b"less than .+")),
              (post(), refused(TOO_MANY, b"rate limit for this client"))]),
            ("origin and recipients before the honeypot", dict(origins, **{"Honeypot field": "website_url"}), None,
             [(post(eleven + b"&website_url=x", **evil),
               not_mailed(b"origin of \"https://evil.example\" not in Allowed origins")),
              (post(eleven + b"&website_url=x"), not_mailed(b"11 recipients, more than Max recipients \\(10\\)")),
              (post(b"name=Bob&mailto=webmaster&website_url=x"), HONEYPOT)]),
            ("origin before recipients", origins, None,
             [(post(eleven, **evil), not_mailed(b"origin of \"https://evil.example\" not in Allowed origins"))]),
            ("recipient count before the allow-list", {"Allowed recipients": "nobody@example.org"}, None,
             [(post(eleven), not_mailed(b"11 recipients, more than Max recipients \\(10\\)"))]),
        ]
        self.check_table(cases)


class PageFiles(OpenInternetTest):
    def test_only_regular_html_files_are_sent_as_pages(self):
        thanks = b"<P>Thanks"
        refusal = rb"page file not sent: .+"
        cases = [
            ("a .htm file", "thanks.htm", None, thanks + b"\r\n"),
            ("a .HTML file", "THANKS.HTML", None, thanks + b"\r\n"),
            ("a .Htm file in a folder", "pages/Thanks.Htm", None, thanks + b"\r\n"),
            ("the output file", "tovanel.output", None, None),
            ("a text file", "notes.txt", None, None),
            ("a name that only holds .htm", "thanks.htm.bak", None, None),
            ("a name with no dot", "thankshtm", None, None),
            ("a folder", "folder.htm", "folder", None),
            ("a FIFO", "slow.htm", "fifo", None),
            ("a symbolic link to a page", "link.htm", "link", None),
        ]
        for label, page, kind, want in cases:
            with self.subTest(label):
                if kind in ("fifo", "link") and not ON_LINUX:
                    self.skipTest(POSIX_ONLY)
                self.fresh()
                os.mkdir(os.path.join(self.work, "pages"))
                self.write_work_file("target.htm", thanks)
                path = os.path.join(self.work, page)
                if kind == "folder":
                    os.mkdir(path)
                elif kind == "fifo":
                    os.mkfifo(path)
                elif kind == "link":
                    os.symlink("target.htm", path)
                else:
                    self.write_work_file(page, thanks)
                run = self.run_gateway(*get("name=Bob&Tovanel-Page=" + page))
                self.assertIsNotNone(run.args, "the mail goes whatever the page")
                if want is not None:
                    self.assertEqual(run.page, want)
                    self.assertEqual(run.stderr, b"")
                else:
                    self.assertEqual(run.page, builtin_page(b"Bob", b""))
                    self.assert_log(run, self.message_pattern() + rb": " + refusal)

    def test_files_the_gateway_leaves_are_never_served(self):
        # A TEMP below the working directory, as a careless setup has it.
        spool = os.path.join(self.work, "spool")
        os.mkdir(spool)
        self.use({"Submissions per minute": "100"})
        self.run_gateway(*get("name=Alice&mailto=webmaster&comment=private&Tovanel-TempDir=spool", TEMP=spool))
        message = [f for f in os.listdir(spool) if f.startswith("Tovanel")][0]
        for page in ("spool/" + message, "spool/tovanel.output", "spool/tovanel.rate"):
            with self.subTest(page):
                self.assertTrue(os.path.exists(os.path.join(self.work, page)))
                run = self.run_gateway(*get("name=Mallory&Tovanel-Page=" + page, TEMP=spool))
                self.assertEqual(run.stdout, HEADER + builtin_page(b"Mallory", b""))
                self.assert_log(run, rb"tovanel: \S+: page file not sent: .+")


class OutputFile(OpenInternetTest):
    def test_a_planted_output_file_is_refused(self):
        cases = [
            ("a hard link", self.plant_hard_link, rb"refused \S+: has more than one link", True),
            ("a FIFO", os.mkfifo, rb"refused \S+: is not a regular file", False),
            ("another user's file", self.plant_another_users_file, rb"refused \S+: belongs to another user", False),
            ("a symbolic link", self.plant_symbolic_link, rb"cannot open \S+: .+", False),
        ]
        for label, plant, why, on_wine in cases:
            with self.subTest(label):
                if not (ON_LINUX or on_wine):
                    self.skipTest(POSIX_ONLY)
                self.fresh()
                output = os.path.join(self.temp, "tovanel.output")
                plant(output)
                run = self.run_gateway(*get())
                self.assertIsNone(run.args, "no mailer run")
                self.assertEqual(run.page, builtin_page(b"Bob", b"webmaster") + FAILURE_LINE)
                self.assert_log(run, self.message_pattern() + rb": not mailed: output file " + why + rb" to webmaster")
                self.assert_planted_files_kept(output)


class MailerInheritance(OpenInternetTest):
    REQUEST_SECRETS = {
        "HTTP_COOKIE": "session=c00kie-secret",
        "HTTP_AUTHORIZATION": "Basic dXNlcjpwYXNz",
        "REMOTE_ADDR": "203.0.113.7",
        "BLAT_SOMETHING": "-server evil.example",
        "PATH_INFO": "/extra",
        "TZDIR": "/nowhere",
        "LANGUAGE": "de",
    }

    def test_the_mailer_gets_a_short_fixed_environment(self):
        cgi = dict(self.REQUEST_SECRETS, LANG="C.UTF-8", LC_ALL="C", LC_MESSAGES="POSIX")
        run = self.run_gateway(*post(**cgi))
        environment = run.environment()
        if ON_LINUX:
            self.assertEqual(environment, {
                b"PATH": b"/usr/bin:/bin", b"TZ": b"UTC", b"LANG": b"C.UTF-8", b"LC_ALL": b"C",
                b"LC_MESSAGES": b"POSIX", b"TOVANEL_SETTINGS": os.fsencode(self.settings)})
        else:
            windows = {b"COMSPEC", b"PATH", b"PATHEXT", b"SYSTEMDRIVE", b"SYSTEMROOT", b"TEMP", b"TMP",
                       b"USERPROFILE", b"WINDIR"}
            # Wine adds variables of its own to every process it starts.
            names = {n.upper() for n in environment if not n.upper().startswith(b"WINE")}
            self.assertLessEqual(names, windows, "got %r" % sorted(names))
            self.assertLessEqual({b"PATH", b"SYSTEMROOT", b"WINDIR"}, names, "what a Windows program needs")
            for name in cgi:
                self.assertNotIn(name.upper().encode(), names)

    def test_the_mailer_reads_nothing_of_the_request(self):
        body = b"name=Bob&mailto=webmaster"
        env, _ = post(body)
        run = self.run_gateway(env, body + b"&smuggled=past+the+announced+length")
        self.assertIsNotNone(run.args)
        self.assertEqual(run.stdin, b"", "standard input is the null device")


class LogLines(OpenInternetTest):
    SECRETS = {"Login": "formuser-7c1f", "Password file": "/etc/tovanel/pw-8d2e"}

    def test_one_line_per_submission_that_is_not_mailed_and_no_secret(self):
        gateway = {"Allowed origins": "https://forms.example.org", "Honeypot field": "website_url",
                   "Allowed recipients": "webmaster, member0, member1"}
        cases = [
            ("recipient refused", post(b"mailto=sales"), None, rb"not mailed: recipient .+"),
            ("too many recipients", post(b"mailto=" + recipients(11).encode()), None,
             rb"not mailed: 11 recipients, .+"),
            ("origin refused", post(HTTP_ORIGIN="https://evil.example"), None, rb"not mailed: origin of .+"),
            ("honeypot", post(b"mailto=webmaster&website_url=x"), None, rb"not mailed: honeypot .+"),
            ("mailer failed", post(), 75, rb"not mailed: blat ended with 75 (\(.+\) )?to webmaster"),
            ("not recorded", post(TEMP=os.path.join("/nonexistent", "temp")), None, rb"not recorded: .+"),
        ]
        for label, (cgi, body), blat_exit, line in cases:
            with self.subTest(label):
                self.fresh()
                self.use(gateway, self.SECRETS)
                run = self.run_gateway(cgi, body, blat_exit=blat_exit)
                self.assert_log(run, rb"tovanel: \S+: " + line)
                for secret in self.SECRETS.values():
                    self.assertNotIn(secret.encode(), run.stderr)
                    self.assertNotIn(secret.encode(), run.stdout)

    def test_visitor_text_is_quoted_cut_and_shown_without_control_bytes(self):
        self.use({"Allowed origins": "https://forms.example.org"})
        long_origin = "https://\x01\x1b[31m" + "e" * 200
        cases = [
            ("control bytes and a long origin", {"HTTP_ORIGIN": long_origin},
             b"\"https://??[31m" + b"e" * (80 - 14) + b"\"..."),
            ("a line end in the Referer", {"HTTP_REFERER": "https://evil.example/\nforged: line\x7f"},
             b"\"https://evil.example/?forged: line?\""),
        ]
        for label, cgi, shown in cases:
            with self.subTest(label):
                run = self.run_gateway(*post(**cgi))
                self.assert_log(run, self.message_pattern() + rb": not mailed: origin of " + re.escape(shown) +
                                rb" not in Allowed origins")


class Unchanged(OpenInternetTest):
    def test_a_form_that_uses_no_new_feature_gets_the_bytes_it_always_got(self):
        # The shipped settings file's values, but "Minimum free space" 1 MiB
        # instead of 100, so that a nearly full test disk does not refuse.
        lines = [
            settings_file.HEADER, "",
            "; Every guard set to a value that a plain submission passes.",
            "[%s]" % MAILER_KEY, '"SMTP server"="smtp.example.org"', "",
            "[%s]" % GATEWAY_KEY,
            '"Allowed recipients"="webmaster"',
            '"Allowed methods"="POST"',
            '"Submissions per minute"="5"',
            ';"Trusted proxies"="127.0.0.1"',
            '"Minimum free space"="1"',
            '"Max recipients"="10"',
            '"Honeypot field"="website_url"',
            ';"Allowed origins"="https://www.example.org"', "",
        ]
        with open(self.settings, "wb") as f:
            f.write("\r\n".join(lines).encode())
        body = (b"mailto=webmaster&subject=Hello%21&name=Bob&sender=bob%40example.org&comment=Hi+there"
                b"&website_url=")
        run = self.run_gateway(*post(body, REMOTE_ADDR="192.0.2.10"))
        self.assertEqual(run.stdout, HEADER + builtin_page(b"Bob", b"webmaster"))
        self.assertEqual(run.message(), b"mailto = webmaster \r\nsubject = Hello! \r\nname = Bob \r\n"
                                        b"sender = bob@example.org \r\ncomment = Hi there \r\nwebsite_url =  \r\n")
        self.assertEqual(run.args, [self.message_path(run), b"-s", b"Hello!", b"-t", b"webmaster",
                                    b"-f", b"bob@example.org", b"-server", b"smtp.example.org"])
        self.assertEqual(self.output_file(), REPORT)
        self.assertEqual(run.stderr, b"")


if __name__ == "__main__":
    gp.main("GATEWAY", "RECORDING_BLAT")
