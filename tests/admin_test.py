"""tovanel-admin against spools that the built gateway made: check with a
table of broken settings files and the shipped one, list, resend and
test-mail through the real blat to the real SMTP server of the tests on
127.0.0.1 (smtp_server.py).

Run as root, as CI runs, the spool and the gateway are the web server's
user's (www-data), and tovanel-admin, started as root, must switch to them.

Usage: admin_test.py ADMIN GATEWAY BLAT [unittest options]
"""

import email
import json
import email.policy
import os
import pwd
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import unittest

import settings_file
from settings_file import GATEWAY_KEY, MAILER_KEY
from smtp_server import SmtpServer
from uploads_test import MULTIPART, file_part, multipart, text_part

ADMIN = GATEWAY = BLAT = None
SHIPPED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "settings.reg")
LINE_OF_LIST = re.compile(r"(\S+)  (Tovanel\S+\.txt)  (mailed|not mailed|refused|honeypot|unknown \(before state was "
                          r"kept\))  to (\".*?\")  subject (\".*?\")  files (\d+)")


def closed_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class AdminTest(unittest.TestCase):
    def setUp(self):
        self.owner = os.geteuid()
        if self.owner == 0:
            try:
                self.owner = pwd.getpwnam("www-data").pw_uid
            except KeyError:
                self.skipTest("run as root, and no www-data user to own the spool: a root-owned spool is refused")
        self.group = pwd.getpwuid(self.owner).pw_gid
        self.root = tempfile.mkdtemp(prefix="tovanel-admin-")
        self.addCleanup(shutil.rmtree, self.root, True)
        os.chmod(self.root, 0o755)
        self.spool = os.path.join(self.root, "spool")
        self.cgi = os.path.join(self.root, "cgi-bin")
        os.mkdir(self.spool, 0o700)
        os.mkdir(self.cgi, 0o755)
        shutil.copy(BLAT, os.path.join(self.cgi, "blat"))
        os.chmod(os.path.join(self.cgi, "blat"), 0o755)
        os.chown(self.spool, self.owner, self.group)
        self.settings = os.path.join(self.root, "settings.reg")

    def write_settings(self, keys, mode=0o644):
        settings_file.write(self.settings, keys)
        os.chmod(self.settings, mode)

    def use_server(self, port, gateway=None):
        values = {"Allowed recipients": "webmaster", "Visitor address": "Reply-To", "Max upload bytes": "100000"}
        values.update(gateway or {})
        self.write_settings({MAILER_KEY: {"SMTP server": "127.0.0.1:%d" % port, "Sender": "forms@example.org",
                                          "Local domain": "example.org", "Timeout": "20"},
                             GATEWAY_KEY: values})

    def start_server(self):
        server = SmtpServer()
        self.addCleanup(server.stop)
        return server

    def become_owner(self):
        if os.geteuid() == 0:
            os.setgroups([])
            os.setgid(self.group)
            os.setuid(self.owner)

    def submit(self, body, content_type="application/x-www-form-urlencoded", **cgi):
        env = {"PATH": "/usr/bin:/bin", "TZ": "UTC", "TEMP": self.spool, "TOVANEL_SETTINGS": self.settings,
               "REQUEST_METHOD": "POST", "CONTENT_TYPE": content_type, "CONTENT_LENGTH": str(len(body))}
        env.update(cgi)
        done = subprocess.run([GATEWAY], cwd=self.cgi, env=env, input=body, capture_output=True, timeout=60,
                              preexec_fn=self.become_owner)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done

    def admin(self, *args):
        env = {"PATH": "/usr/bin:/bin", "TZ": "UTC"}
        return subprocess.run([ADMIN, "--settings", self.settings, "--spool", self.spool, "--cgi-dir", self.cgi]
                              + list(args), env=env, capture_output=True, timeout=120)

    def messages(self):
        return sorted(n for n in os.listdir(self.spool) if n.startswith("Tovanel") and n.endswith(".txt"))

    def states(self):
        with open(os.path.join(self.spool, "tovanel.state"), "rb") as f:
            return [line.split(b"\t") for line in f.read().splitlines()]


class Program(AdminTest):
    def test_help_version_and_usage(self):
        cases = [
            ("--help", ["--help"], 0, b"usage: tovanel-admin"),
            ("--version", ["--version"], 0, b"tovanel-admin 2.0\n"),
            ("no command", [], 64, b""),
            ("an unknown command", ["prune"], 64, b""),
            ("an unknown option", ["list", "--colour"], 64, b""),
            ("resend with neither files nor --pending", ["resend"], 64, b""),
            ("a date that is none", ["list", "--since", "tomorrow"], 64, b""),
            ("test-mail without an address", ["test-mail"], 64, b""),
        ]
        for label, args, status, out in cases:
            with self.subTest(label):
                done = subprocess.run([ADMIN] + args, capture_output=True, timeout=30)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertTrue(done.stdout.startswith(out), done.stdout)
                if status:
                    self.assertIn(b"usage: tovanel-admin", done.stderr)


class Check(AdminTest):
    def check(self, *args):
        return self.admin("check", *args)

    def shipped(self):
        with open(SHIPPED, "rb") as f:
            return f.read()

    def write_text(self, data, mode=0o644):
        with open(self.settings, "wb") as f:
            f.write(data)
        os.chmod(self.settings, mode)

    def test_the_shipped_file_passes_with_one_warning(self):
        self.write_text(self.shipped())
        done = self.check()
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertTrue(done.stdout.endswith(b"settings OK, 1 warnings\n"), done.stdout)
        (warning,) = [line for line in done.stdout.splitlines() if b": warning: " in line]
        self.assertIn(b"Sender is the shipped placeholder forms@example.org", warning)
        self.assertTrue(warning.startswith(self.settings.encode() + b":20: "), warning)
        self.assertIn(b"value: Honeypot field = \"website_url\"", done.stdout)
        self.assertEqual(self.check("--strict").returncode, 78, "--strict fails on the warning")

    def test_broken_files_fail_and_say_where(self):
        shipped = self.shipped()

        def edited(old, new):
            self.assertIn(old, shipped)
            return lambda: self.write_text(shipped.replace(old, new))

        def mode(bits):
            def make():
                self.write_text(shipped)
                os.chmod(self.settings, bits)
            return make

        def spool_mode(bits):
            def make():
                self.write_text(shipped)
                os.chmod(self.spool, bits)
            return make

        def no_mailer():
            self.write_text(shipped)
            os.remove(os.path.join(self.cgi, "blat"))

        cases = [
            ("a misspelt gateway value", edited(b'"Honeypot field"', b'"Honeypot feld"'),
             rb':\d+: error: unknown value "Honeypot feld" under SOFTWARE\\Tovanel, read by no program '
             rb'\(did you mean "Honeypot field"\?\)'),
            ("a misspelt mailer value", edited(b'"Sender"=', b'"Sendr"='),
             rb':20: error: unknown value "Sendr" under SOFTWARE\\Public Domain\\Blat.*did you mean "Sender"'),
            ("a misspelt key", edited(b"\\SOFTWARE\\Tovanel]", b"\\SOFTWARE\\Tovanell]"),
             rb':\d+: error: key "SOFTWARE\\Tovanell" is read by no program \(did you mean "SOFTWARE\\Tovanel"\?\)'),
            ("a misspelt name in the list settings", edited(b'"Allowed recipients"', b'"Allowed recipents"'),
             rb':\d+: error: unknown value "Allowed recipents" .*did you mean "Allowed recipients"'),
            ("a misspelt mailer key", edited(b"\\Public Domain\\Blat]", b"\\Public Domain\\Blatt]"),
             rb':\d+: error: key "SOFTWARE\\Public Domain\\Blatt" is read by no program'),
            ("a value taken as something else", edited(b'"Max recipients"="10"', b'"Max recipients"="ten"'),
             rb"error: .*Max recipients.*; taken as 1"),
            ("a Keep days that is no number", edited(b'"Keep days"="30"', b'"Keep days"="a month"'),
             rb'error: .*"Keep days": not a decimal number; taken as 0, purge removing nothing until it is fixed'),
            ("a number out of range", edited(b'"Max form bytes"="65536"', b'"Max form bytes"="0"'),
             rb'error: .*line \d+: SOFTWARE\\Tovanel "Max form bytes": not within 1 to 1048576; taken as \d+'),
            ("a dword for a text", edited(b'"Page charset"="utf-8"', b'"Page charset"=dword:00000001'),
             rb"error: .*Page charset.*of type dword.*; taken as none"),
            ("a method list of no method", edited(b'"Allowed methods"="POST"', b'"Allowed methods"="PUT"'),
             rb"error: .*Allowed methods.*; taken as POST"),
            ("an unterminated string", edited(b'"Max recipients"="10"', b'"Max recipients"="10'),
             rb"error: settings file .*: line \d+: "),
            ("UTF-16", lambda: self.write_text(b"\xff\xfe" + shipped.decode().encode("utf-16-le")),
             rb"error: settings file .*: line 1: "),
            ("unreadable", mode(0o000), rb"error: settings file .*: Permission denied"),
            ("a spool writable by others", spool_mode(0o777), rb"spool .*: error: is writable by group or others"),
            ("a directory at the state file's name", lambda: (self.write_text(shipped),
                                                              os.mkdir(os.path.join(self.spool, "tovanel.state"))),
             rb"spool .*: error: tovanel.state is not a regular file: the gateway refuses it"),
            ("a mailer value blat refuses", edited(b'"SMTP server"="127.0.0.1"', b'"SMTP server"="127.0.0.1"\r\n"TLS"="maybe"'),
             rb':\d+: error: blat would refuse every mail: TLS "maybe" is not starttls, smtps or none'),
        ]
        if not os.path.exists("/usr/bin/blat") and not os.path.exists("/bin/blat"):
            cases.append(("no blat where the gateway runs nor on PATH", no_mailer,
                          rb"blat: error: not in .* nor on PATH"))
        if os.geteuid() == 0:
            # Root reads any file: that the check fails shows it read as the spool's owner.
            cases.append(("readable by root alone", mode(0o600), rb"error: settings file .*: Permission denied"))
        for label, make, pattern in cases:
            with self.subTest(label):
                os.chmod(self.spool, 0o700)
                if os.path.isdir(os.path.join(self.spool, "tovanel.state")):
                    os.rmdir(os.path.join(self.spool, "tovanel.state"))
                if not os.path.exists(os.path.join(self.cgi, "blat")):
                    shutil.copy(BLAT, os.path.join(self.cgi, "blat"))
                make()
                done = self.check()
                self.assertEqual(done.returncode, 78, done.stdout)
                self.assertRegex(done.stdout, pattern)
                self.assertRegex(done.stdout, rb"settings not OK: [1-9]\d* errors")

    def test_another_users_run_is_refused(self):
        if os.geteuid() != 0:
            self.skipTest("only root can start a program as another user")
        try:
            nobody = pwd.getpwnam("nobody")
        except KeyError:
            self.skipTest("no user nobody to run as")
        self.write_text(self.shipped())

        def as_nobody():
            os.setgroups([])
            os.setgid(nobody.pw_gid)
            os.setuid(nobody.pw_uid)

        done = subprocess.run([ADMIN, "--settings", self.settings, "--spool", self.spool, "list"],
                              capture_output=True, timeout=30, preexec_fn=as_nobody)
        self.assertEqual(done.returncode, 77, done.stderr)
        self.assertIn(b"run this as root or as www-data", done.stderr)

    def test_a_root_owned_spool_is_refused(self):
        if os.geteuid() != 0:
            self.skipTest("only root can own a spool as root")
        os.chown(self.spool, 0, 0)
        self.write_text(self.shipped())
        done = self.admin("list")
        self.assertEqual(done.returncode, 77)
        self.assertIn(b"belongs to root", done.stderr)


class Spool(AdminTest):
    FORM = [("mailto", "webmaster"), ("subject", "Quote \u00e9 request"), ("sender", "ann@example.org"),
            ("name", "Ann")]

    def form(self, pairs):
        from urllib.parse import urlencode
        return urlencode(pairs).encode()

    def with_files(self, note):
        return multipart([text_part("mailto", "webmaster"), text_part("subject", "Files"),
                          text_part("sender", "ann@example.org"), text_part("note", note),
                          file_part("a", "C:\\fakepath\\report one.pdf", b"%PDF-1 one"),
                          file_part("b", "notes.txt", b"two\r\n", b"text/plain")])

    def test_list_tells_each_ending(self):
        server = self.start_server()
        self.use_server(server.port, {"Honeypot field": "website"})
        self.submit(self.form(self.FORM))
        self.submit(self.form([("mailto", "stranger@elsewhere.example"), ("subject", "Spam")]))
        self.submit(self.form(self.FORM + [("website", "x")]))
        self.submit(self.with_files("two files"), MULTIPART)
        self.use_server(closed_port())
        self.submit(self.form(self.FORM))
        older = os.path.join(self.spool, "Tovanel1011999-000000.txt")
        with open(older, "wb") as f:
            f.write(b"Sent: Friday, January 01, 1999 00:00:00\r\nmailto = webmaster \r\nsubject = Old \r\n")
        os.chown(older, self.owner, self.group)
        os.utime(older, (915148800, 915148800))

        # A line that a full disk cut short is passed over.
        with open(os.path.join(self.spool, "tovanel.state"), "ab") as f:
            f.write(b"2026-01-01T00:00:00+0000\t" + self.messages()[-1].encode() + b"\tmai")
        done = self.admin("list")
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = [LINE_OF_LIST.fullmatch(line.decode()) for line in done.stdout.splitlines()]
        self.assertNotIn(None, rows, done.stdout)
        got = [(r.group(3), r.group(4), r.group(5), int(r.group(6))) for r in rows]
        self.assertEqual(got, [
            ("unknown (before state was kept)", '"webmaster"', '"Old"', 0),
            ("mailed", '"webmaster"', '"Quote \u00e9 request"', 0),
            ("refused", '"stranger@elsewhere.example"', '"Spam"', 0),
            ("honeypot", '"webmaster"', '"Quote \u00e9 request"', 0),
            ("mailed", '"webmaster"', '"Files"', 2),
            ("not mailed", '"webmaster"', '"Quote \u00e9 request"', 0),
        ])
        self.assertEqual(sorted(r.group(2) for r in rows), self.messages())

        pending = self.admin("list", "--state", "not mailed")
        self.assertEqual(len(pending.stdout.splitlines()), 1, pending.stdout)
        self.assertIn(b"  not mailed  ", pending.stdout)
        self.assertEqual(self.admin("list", "--since", "2999-01-01").stdout, b"")

    def test_visitor_text_is_shown_quoted(self):
        self.use_server(closed_port())
        self.submit(b"mailto=webmaster&subject=line%0D%0Afake++mailed++to+%22x%22%1B%5B31m%FF%5C")
        done = self.admin("list")
        self.assertEqual(len(done.stdout.splitlines()), 1, done.stdout)
        self.assertIn(b'subject "line  fake  mailed  to ?x??[31m??"', done.stdout)
        as_json = self.admin("list", "--json")
        self.assertEqual(as_json.returncode, 0, as_json.stderr)
        (row,) = [json.loads(line) for line in as_json.stdout.splitlines()]
        self.assertEqual(row["subject"], 'line  fake  mailed  to "x"\x1b[31m\ufffd\\')
        self.assertEqual((row["state"], row["to"], row["files"], row["file"]),
                         ("not mailed", "webmaster", 0, self.messages()[0]))

    def test_resend_mails_the_same_mail_once(self):
        server = self.start_server()
        self.use_server(server.port)
        hostile = "../../etc/passwd (5 bytes)"
        self.submit(self.with_files(hostile), MULTIPART)
        self.assertEqual(len(server.messages()), 1, "the first sending")
        first_name = self.messages()[0]
        self.use_server(closed_port())
        self.submit(self.with_files(hostile), MULTIPART)
        (pending,) = [n for n in self.messages() if n != first_name]
        self.assertEqual(self.states()[-1][2], b"not mailed")

        self.use_server(server.port)
        done = self.admin("resend", "--pending")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn(b'the record names "../../etc/passwd", which is not in', done.stdout)
        self.assertIn(pending.encode() + b': mailed to "webmaster" with 2 files', done.stdout)
        first, again = server.messages()

        def parts(record):
            mail = email.message_from_bytes(record["data"], policy=email.policy.default)
            attachments = [(a.get_filename(), a.get_content_type(), a.get_payload(decode=True))
                           for a in mail.iter_attachments()]
            return record["rcpt_tos"], mail["Subject"], mail["Reply-To"], attachments

        self.assertEqual(parts(again), parts(first))
        self.assertEqual(parts(first)[2], "ann@example.org")
        self.assertEqual([a[0] for a in parts(first)[3]], ["report one.pdf", "notes.txt"])
        last = self.states()[-1]
        self.assertEqual((last[1].decode(), last[2], last[3]), (pending, b"mailed", b"resent"))
        self.assertEqual(os.stat(os.path.join(self.spool, "tovanel.state")).st_uid, self.owner,
                         "the state file stays the web server's")

        self.assertEqual(self.admin("resend", "--pending").returncode, 0, "nothing is pending any more")
        refused = self.admin("resend", first_name)
        self.assertEqual(refused.returncode, 65)
        self.assertIn(b"its state is mailed (--force sends it again)", refused.stdout)
        self.assertEqual(len(server.messages()), 2, "exactly one delivery by the resend")

        self.assertEqual(self.admin("resend", "--force", first_name).returncode, 0)
        self.assertEqual(len(server.messages()), 3)
        self.assertEqual(self.admin("resend", "../passwd").returncode, 66)

    def test_resend_attaches_nothing_through_a_link(self):
        server = self.start_server()
        self.use_server(closed_port())
        self.submit(self.with_files("links"), MULTIPART)
        (name,) = self.messages()
        folder = os.path.join(self.spool, name[:-4] + ".files")
        elsewhere = os.path.join(self.root, "elsewhere")
        os.mkdir(elsewhere)
        with open(os.path.join(elsewhere, "secret.txt"), "wb") as f:
            f.write(b"not for mail")
        cases = [
            ("a link among the files", lambda: os.symlink(os.path.join(elsewhere, "secret.txt"),
                                                          os.path.join(folder, "secret.txt")),
             ["report one.pdf", "notes.txt"], b""),
            ("the folder a link", lambda: (shutil.rmtree(folder), os.symlink(elsewhere, folder)),
             [], b"is not a folder of its own: nothing attached"),
        ]
        self.use_server(server.port)
        for label, plant, attached, said in cases:
            with self.subTest(label):
                plant()
                before = len(server.messages())
                done = self.admin("resend", "--force", name)
                self.assertEqual(done.returncode, 0, done.stdout)
                self.assertIn(said, done.stdout)
                mail = email.message_from_bytes(server.messages()[before]["data"], policy=email.policy.default)
                self.assertEqual([a.get_filename() for a in mail.iter_attachments()], attached)
                self.assertNotIn(b"not for mail", server.messages()[before]["data"])

    def test_resend_to_a_server_that_is_down_records_not_mailed(self):
        self.use_server(closed_port())
        self.submit(self.form(self.FORM))
        done = self.admin("resend", "--pending")
        self.assertEqual(done.returncode, 75, done.stdout)
        self.assertIn(b"not mailed: blat ended with", done.stdout)
        self.assertEqual([line[2] for line in self.states()], [b"not mailed", b"not mailed"])


class Json(AdminTest):
    """--json: one object a line, each string escaped by JSON's rules."""

    def objects(self, done):
        return [json.loads(line) for line in done.stdout.decode("ascii").splitlines()]

    def test_check_gives_each_finding_its_file_and_line(self):
        with open(SHIPPED, "rb") as f:
            shipped = f.read()
        misspelt = shipped.replace(b'"Honeypot field"', b'"Honeypot f\xffeld"')
        cases = [
            ("the shipped file", shipped, 0,
             [("warning", 20, r"^Sender is the shipped placeholder forms@example\.org: ")]),
            ("a misspelt name, not UTF-8", misspelt, 78,
             [("error", misspelt[:misspelt.index(b"f\xffeld")].count(b"\n") + 1,
               r'^unknown value "Honeypot f\ufffdeld" under SOFTWARE\\Tovanel, read by no program '
               r'\(did you mean "Honeypot field"\?\)$'),
              ("warning", 20, r"^Sender is the shipped placeholder ")]),
            ("a value taken as something else", shipped.replace(b'"Max recipients"="10"', b'"Max recipients"="ten"'),
             78, [("error", shipped[:shipped.index(b'"Max recipients"')].count(b"\n") + 1,
                   r'^SOFTWARE\\Tovanel "Max recipients": not a decimal number; taken as 1$'),
                  ("warning", 20, r"^Sender is the shipped placeholder ")]),
        ]
        for label, text, status, expected in cases:
            with self.subTest(label):
                with open(self.settings, "wb") as f:
                    f.write(text)
                os.chmod(self.settings, 0o644)
                done = self.admin("--json", "check")
                self.assertEqual(done.returncode, status, done.stdout)
                objects = self.objects(done)
                findings = [o for o in objects if o.get("severity") in ("error", "warning")]
                self.assertEqual(len(findings), len(expected), findings)
                for finding, (severity, line, message) in zip(findings, expected):
                    self.assertEqual((finding["severity"], finding["file"], finding["line"]),
                                     (severity, self.settings, line))
                    self.assertRegex(finding["message"], message)
                # The text form names the same places, the settings reader's
                # lines within their text.
                shown = self.admin("check").stdout.decode("utf-8", "replace")
                for severity, line, _ in expected:
                    places = ("%s:%d: %s: " % (self.settings, line, severity),
                              "%s: %s: settings file %s: line %d: " % (self.settings, severity, self.settings, line))
                    self.assertTrue(any(place in shown for place in places), (places, shown))
                values = {o["setting"]: o["value"] for o in objects if "setting" in o}
                self.assertEqual((values["Honeypot field"], values["Submissions per minute"], values["Sender"],
                                  values["SMTP port"]),
                                 (None if text is misspelt else "website_url", 5, "forms@example.org", None))
                errors = sum(1 for o in findings if o["severity"] == "error")
                self.assertEqual(objects[-1], {"ok": status == 0, "errors": errors, "warnings": 1, "summary": (
                    "settings OK, 1 warnings" if status == 0 else "settings not OK: %d errors, 1 warnings" % errors)})

    def test_check_notes_each_guard_that_is_off(self):
        every = {"no rate limit", "no honeypot", "origins are not checked", "free space is not checked",
                 "no proof of work", "links are not counted", "no words are blocked", "no senders are blocked",
                 "every field name is allowed", "duplicates are mailed", "uploads of every type are kept",
                 "uploads are not scanned"}
        shipped_off = {"origins are not checked", "no proof of work", "no words are blocked",
                       "no senders are blocked", "every field name is allowed", "uploads are not scanned"}
        for label, off in (("no settings", every), ("the shipped file", shipped_off)):
            with self.subTest(label):
                if off is every:
                    self.write_settings({GATEWAY_KEY: {}})
                else:
                    shutil.copy(SHIPPED, self.settings)
                    os.chmod(self.settings, 0o644)
                notes = [o["message"] for o in self.objects(self.admin("--json", "check"))
                         if o.get("severity") == "note" and o.get("line") is None]
                self.assertEqual({n.split(":")[0] for n in notes if n.split(":")[0] in every}, off, notes)

    def test_a_settings_file_that_cannot_be_read_names_no_line(self):
        self.write_settings({GATEWAY_KEY: {}}, mode=0o000)
        done = self.admin("--json", "check")
        self.assertEqual(done.returncode, 78)
        first = self.objects(done)[0]
        self.assertEqual((first["severity"], first["file"], first["line"]), ("error", self.settings, None))
        self.assertIn("Permission denied", first["message"])

    def test_resend_tells_each_outcome(self):
        server = self.start_server()
        self.use_server(closed_port())
        self.submit(Spool.with_files(self, "../../etc/passwd (5 bytes)"), MULTIPART)
        (name,) = self.messages()
        done = self.admin("resend", "--json", "--pending")
        self.assertEqual(done.returncode, 75)
        (down,) = self.objects(done)
        self.assertEqual((down["file"], down["outcome"], down["state"], down["to"], down["files"]),
                         (name, "not mailed", "not mailed", "webmaster", 2))
        self.assertRegex(down["reason"], r"^blat ended with 75 ")
        self.assertEqual(down["not_attached"], ["../../etc/passwd"])

        self.use_server(server.port)
        done = self.admin("resend", "--json", "--pending")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.objects(done), [{"file": name, "outcome": "mailed", "state": "not mailed",
                                               "reason": None, "to": "webmaster", "files": 2,
                                               "not_attached": ["../../etc/passwd"], "notes": []}])
        self.assertEqual(len(server.messages()), 1)
        done = self.admin("resend", "--json", name)
        self.assertEqual(done.returncode, 65)
        self.assertEqual(self.objects(done), [{"file": name, "outcome": "not resent", "state": "mailed",
                                               "reason": "its state is mailed", "to": None, "files": 0,
                                               "not_attached": [], "notes": []}])
        self.assertEqual(len(server.messages()), 1)

    def test_test_mail_gives_blats_report_in_the_object(self):
        server = self.start_server()
        for label, port, status, sent, blat_status in (("up", server.port, 0, True, 0),
                                                       ("down", closed_port(), 69, False, 75)):
            with self.subTest(label):
                self.use_server(port)
                done = self.admin("--json", "test-mail", "webmaster@example.org")
                self.assertEqual(done.returncode, status, done.stderr)
                (told,) = self.objects(done)
                self.assertEqual((told["to"], told["server"], told["sent"], told["blat_status"]),
                                 ("webmaster@example.org", "127.0.0.1:%d" % port, sent, blat_status))
                self.assertIn("blat: from <forms@example.org> to <webmaster@example.org>\n", told["report"])
                self.assertEqual([n for n in os.listdir(self.spool) if n.startswith("tovanel-admin")], [])
        self.assertEqual(len(server.messages()), 1)


class TestMail(AdminTest):
    def test_a_test_mail_reaches_the_server(self):
        server = self.start_server()
        self.use_server(server.port)
        done = self.admin("test-mail", "webmaster@example.org")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn(b"blat handed the mail on", done.stdout)
        (record,) = server.messages()
        self.assertEqual(record["rcpt_tos"], ["webmaster@example.org"])
        self.assertIn(b"Subject: Tovanel test mail", record["data"])
        self.assertEqual([n for n in os.listdir(self.spool) if "test" in n], [], "no file is left in the spool")

    def test_a_server_that_is_down_is_told(self):
        self.use_server(closed_port())
        done = self.admin("test-mail", "webmaster@example.org")
        self.assertEqual(done.returncode, 69, done.stdout)
        self.assertIn(b"blat ended with", done.stdout)


if __name__ == "__main__":
    ADMIN, GATEWAY, BLAT = (os.path.abspath(a) for a in sys.argv[1:4])
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)
