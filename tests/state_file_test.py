"""The state file: the built gateway appends one line per recorded
submission, how it ended, beside the message files; a line that cannot be
written is one log line and changes nothing else.

Usage: state_file_test.py GATEWAY RECORDING_BLAT [unittest options]
With TOVANEL_TARGET=wine both are the Windows builds, run under Wine; the
cases that plant POSIX files (links, FIFOs, modes) are then skipped.
"""

import os
import re
import stat
import subprocess

import gateway_harness as gp
from gateway_harness import TARGET
from settings_file import GATEWAY_KEY, MAILER_KEY
from uploads_test import MULTIPART, file_part, multipart, text_part

ON_LINUX = TARGET.name == "linux"
POSIX_ONLY = "POSIX files (links, FIFOs, modes); Wine shows none of them"
LINE = re.compile(rb"(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)[+-]\d{4}\t(Tovanel[0-9-]+\.txt)\t"
                  rb"(mailed|not mailed|refused|honeypot)\t([a-z-]+)\trecipients=(\d+)\tfiles=(\d+)\n")


def form(pairs):
    return "&".join("%s=%s" % pair for pair in pairs).encode()


class StateFileTest(gp.GatewayTest):
    def post(self, body, content_type="application/x-www-form-urlencoded", blat_exit=None, **cgi):
        env = dict(cgi, REQUEST_METHOD="POST", CONTENT_TYPE=content_type, CONTENT_LENGTH=str(len(body)))
        return self.run_gateway(env, body, blat_exit=blat_exit)

    def state_lines(self):
        path = os.path.join(self.temp, "tovanel.state")
        self.assertTrue(os.path.exists(path), "the state file is made")
        with open(path, "rb") as f:
            text = f.read()
        self.assertTrue(text.endswith(b"\n"), text)
        lines = text.split(b"\n")[:-1]
        for line in lines:
            self.assertLessEqual(len(line) + 1, 512)
        return [line + b"\n" for line in lines]

    def test_each_ending_is_one_line(self):
        files = multipart([text_part("mailto", "webmaster"), text_part("name", "Bob"),
                           file_part("a", "a.txt", b"one"), file_part("b", "b.bin", b"two")])
        cases = [
            ("mailed", {}, form([("mailto", "webmaster"), ("name", "Bob")]), {}, None,
             (b"mailed", b"sent", 1, 0)),
            ("mailed to an alias's two addresses", {}, form([("mailto", "team")]), {}, None,
             (b"mailed", b"sent", 2, 0)),
            ("mailed with two files", {"Max upload bytes": "1000"}, files, {"content_type": MULTIPART}, None,
             (b"mailed", b"sent", 1, 2)),
            ("the mailer fails", {}, form([("mailto", "webmaster")]), {}, 1, (b"not mailed", b"mailer", 1, 0)),
            ("a recipient not allowed", {"Allowed recipients": "webmaster"}, form([("mailto", "x@example.com")]),
             {}, None, (b"refused", b"recipients", 0, 0)),
            ("an origin not listed", {"Allowed origins": "https://forms.example.org"},
             form([("mailto", "webmaster")]), {"HTTP_ORIGIN": "https://other.example.org"}, None,
             (b"refused", b"origin", 0, 0)),
            ("a required field missing", {}, form([("mailto", "webmaster"), ("Tovanel-Required", "email")]), {},
             None, (b"refused", b"missing-fields", 1, 0)),
            ("the honeypot filled", {"Honeypot field": "website"},
             form([("mailto", "webmaster"), ("website", "spam")]), {}, None, (b"honeypot", b"honeypot", 1, 0)),
        ]
        for label, gateway, body, cgi, blat_exit, want in cases:
            with self.subTest(label):
                self.fresh()
                self.write_settings({MAILER_KEY: {"SMTP server": "smtp.example.org"}, GATEWAY_KEY: gateway,
                                     GATEWAY_KEY + "\\Aliases": {"team": "ann@example.org, bob@example.org"}})
                run = self.post(body, blat_exit=blat_exit, **cgi)
                (line,) = self.state_lines()
                match = LINE.fullmatch(line)
                self.assertIsNotNone(match, line)
                (name,) = [n for n in run.messages if n.endswith(".txt")]
                self.assertEqual(match.group(7).decode(), name, "the line names the message file")
                self.assertEqual((match.group(8), match.group(9), int(match.group(10)), int(match.group(11))),
                                 want)
                if ON_LINUX:
                    mode = os.stat(os.path.join(self.temp, "tovanel.state")).st_mode
                    self.assertEqual(stat.S_IMODE(mode), 0o600)

    def test_a_line_holds_no_visitor_text(self):
        hostile = "%09mailed%0Afake%09line\u00e9".encode()
        run = self.post(form([("mailto", "webmaster"), ("subject", hostile.decode()), ("name", "x%09y")]))
        (line,) = self.state_lines()
        self.assertIsNotNone(LINE.fullmatch(line), line)
        self.assertNotIn(b"fake", line)
        self.assertEqual(run.stderr, b"")

    def test_lines_are_appended_in_order(self):
        for blat_exit in (0, 1, 0):
            self.post(form([("mailto", "webmaster")]), blat_exit=blat_exit)
        states = [LINE.fullmatch(line).group(8) for line in self.state_lines()]
        self.assertEqual(states, [b"mailed", b"not mailed", b"mailed"])

    def test_gateways_at_once_each_write_a_whole_line(self):
        # Started together, they write within the same second: every line
        # must still be whole, none cut into by another.
        count = 16
        body = form([("mailto", "webmaster")])
        env = {"PATH": "/usr/bin:/bin", "TZ": "UTC", "TOVANEL_SETTINGS": self.settings, "TEMP": self.temp,
               "REQUEST_METHOD": "POST", "CONTENT_TYPE": "application/x-www-form-urlencoded",
               "CONTENT_LENGTH": str(len(body))}
        if not ON_LINUX:
            self.skipTest("Wine starts its programs one after another through its server")
        runs = [subprocess.Popen([gp.GATEWAY], cwd=self.work, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE) for _ in range(count)]
        for run in runs:
            run.communicate(body, timeout=60)
        lines = self.state_lines()
        self.assertEqual(len(lines), count)
        names = sorted(n for n in os.listdir(self.temp) if n.startswith("Tovanel"))
        self.assertEqual(sorted(LINE.fullmatch(line).group(7).decode() for line in lines), names)

    def test_a_state_that_cannot_be_written_changes_nothing_else(self):
        def state():
            return os.path.join(self.temp, "tovanel.state")

        def elsewhere():
            target = os.path.join(self.root, "elsewhere")
            open(target, "wb").close()
            return target

        def directory():
            os.mkdir(state())

        def link():
            os.symlink(elsewhere(), state())

        def hard_link():
            os.link(elsewhere(), state())

        def fifo():
            os.mkfifo(state())

        cases = [
            ("a directory under its name", directory, rb"cannot open %s: Is a directory"),
            ("a symbolic link", link, rb"cannot open %s: Too many levels of symbolic links"),
            ("a hard link", hard_link, rb"refused %s: has more than one link"),
            ("a FIFO", fifo, rb"refused %s: is not a regular file"),
        ]
        if not ON_LINUX:
            self.skipTest(POSIX_ONLY)
        body = form([("mailto", "webmaster"), ("name", "Bob")])
        self.fresh()
        plain = self.post(body)
        for label, plant, reason in cases:
            with self.subTest(label):
                self.fresh()
                plant()
                run = self.post(body)
                self.assertEqual(run.stdout, plain.stdout, "the same page")
                self.assertEqual(run.args[1:], plain.args[1:], "the same mailer arguments")
                self.assertEqual(run.arg(b"-t"), b"webmaster")
                pattern = (re.escape(os.path.join(self.temp, run.messages[0]).encode()) + b": state not kept: " +
                           reason.replace(b"%s", re.escape(state().encode())) + b"\n")
                self.assertIsNotNone(re.fullmatch(b"tovanel: " + pattern, run.stderr), run.stderr)


if __name__ == "__main__":
    gp.main("GATEWAY", "RECORDING_BLAT")
