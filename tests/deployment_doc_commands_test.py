"""The commands of docs/deployment.md's "Mail does not arrive" checklist and
of its "Resending what was not mailed" section, taken from the document
itself and run as they are written (sudo aside; /var/spool/tovanel and the
example message file name mapped to the test's own) against a spool that
the built gateway made, as the web server's user, with the real blat and
the tests' SMTP server. The relay's steps (mailq, Postfix's own log file)
run against a Postfix null client of the test's own.

Usage: deployment_doc_commands_test.py ADMIN GATEWAY BLAT [unittest options]
"""

import os
import re
import shlex
import shutil
import subprocess
import sys
import time
import unittest
from urllib.parse import urlencode

import admin_test
import settings_file
import web_servers
from admin_test import AdminTest, closed_port
from settings_file import GATEWAY_KEY, MAILER_KEY
from uploads_test import MULTIPART, file_part, multipart, text_part

DOC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs", "deployment.md")
DOC_SPOOL = "/var/spool/tovanel"
# How the notes name a message file in their examples.
DOC_MESSAGE = re.compile(r"Tovanel\d{7}-\d{6}\.txt")


def read_text(path):
    with open(path, errors="replace") as f:
        return f.read()


def doc_section(title):
    with open(DOC, encoding="utf-8") as f:
        text = f.read()
    start = text.index("\n### %s\n" % title)
    return text[start:text.index("\n#", start + 1)]


def doc_code(section):
    """A section's code, in order: each inline code span (its line breaks as
    spaces) and each indented line."""
    return [" ".join((m.group(1) or m.group(2)).split())
            for m in re.finditer(r"`([^`]+)`|^    (\S.*)$", section, re.M)]


def doc_command(section, start):
    """The one command of the section that starts so, with whole words or a path below."""
    found = [code for code in doc_code(section) if re.match(re.escape(start) + r"($|\s|/)", code)]
    if len(found) != 1:
        raise AssertionError("the notes give %d commands %r: %r" % (len(found), start, found))
    return found[0]


CHECKLIST = doc_section("Mail does not arrive")
RESEND = doc_section("Resending what was not mailed")


class DocCommands(AdminTest):
    def setUp(self):
        super().setUp()
        self.smtp = self.start_server()

    def write(self, port, misspelt=False):
        honeypot = "Honeypot feld" if misspelt else "Honeypot field"
        self.write_settings({
            MAILER_KEY: {"SMTP server": "127.0.0.1:%d" % port, "Sender": "forms@example.org", "Timeout": "20"},
            GATEWAY_KEY: {"Allowed recipients": "@example.org", "Visitor address": "Reply-To",
                          "Max upload bytes": "100000", honeypot: "website_url"},
        })

    def form(self, subject, **more):
        pairs = [("mailto", "webmaster@example.org"), ("subject", subject), ("sender", "ann@example.org")]
        return urlencode(pairs + list(more.items())).encode()

    def newest(self, before):
        (name,) = [n for n in self.messages() if n not in before]
        return name

    def submit_one(self, body, content_type="application/x-www-form-urlencoded"):
        before = self.messages()
        done = self.submit(body, content_type)
        return self.newest(before), done.stderr.decode()

    def run_doc(self, command, message=None):
        """A command of the notes, run on the test's spool, settings and CGI folder."""
        words = shlex.split(command)
        self.assertEqual(words[0], "sudo", command)
        words = words[1:]
        if words[0] == "tovanel-admin":
            words = [admin_test.ADMIN, "--settings", self.settings, "--spool", self.spool, "--cgi-dir",
                     self.cgi] + words[1:]
        mapped = []
        for word in words:
            if word.startswith(DOC_SPOOL + "/"):
                word = self.spool + word[len(DOC_SPOOL):]
            if message and DOC_MESSAGE.search(word):
                word = DOC_MESSAGE.sub(message, word)
            mapped.append(word)
        return subprocess.run(mapped, env={"PATH": "/usr/bin:/bin", "TZ": "UTC"}, capture_output=True, text=True,
                              timeout=120)

    def listed(self, done):
        self.assertEqual(done.returncode, 0, done.stderr)
        return [line.split("  ")[1] for line in done.stdout.splitlines()]

    def wait_for_mails(self, count):
        deadline = time.monotonic() + 30
        while len(self.smtp.messages()) < count and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.smtp.messages()

    def test_the_checklist_finds_what_went_wrong_and_the_resend_section_sends_it(self):
        # The SMTP server is down and a name is misspelt: the mail does not arrive.
        self.write(closed_port(), misspelt=True)
        body = multipart([text_part("mailto", "webmaster@example.org"), text_part("subject", "Waiting"),
                          text_part("sender", "ann@example.org"), file_part("a", "plan.pdf", b"%PDF-1 plan")])
        waiting, log = self.submit_one(body, MULTIPART)

        # 1. The error log: the gateway's standard error, which the web
        # server keeps. The line the notes show, with this spool's file.
        (example,) = [code for code in doc_code(RESEND) if code.startswith("tovanel: ")]
        self.assertIn(example.replace(DOC_SPOOL, self.spool).replace(DOC_MESSAGE.search(example).group(0), waiting),
                      log.splitlines())
        self.assertIn("not mailed:", CHECKLIST)
        self.assertRegex(log, r'(?m)^tovanel: settings: .*unknown value "Honeypot feld"')

        # 2. check says what to fix, and once it is fixed, ends with settings OK.
        check = doc_command(CHECKLIST, "sudo tovanel-admin check")
        done = self.run_doc(check)
        self.assertEqual(done.returncode, 78, done.stdout)
        self.assertRegex(done.stdout, r'error: unknown value "Honeypot feld" .*did you mean "Honeypot field"')
        self.write(closed_port())
        done = self.run_doc(check)
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertRegex(done.stdout.splitlines()[-1], r"^settings OK")
        self.assertIn("it ends with `settings OK`", " ".join(CHECKLIST.split()))

        # 3. The submissions that did not leave.
        pending = doc_command(CHECKLIST, 'sudo tovanel-admin list --state "not mailed"')
        self.assertEqual(self.listed(self.run_doc(pending)), [waiting])

        # 4. The last mailer run's report.
        (output,) = [code for code in doc_code(CHECKLIST) if code.endswith("/tovanel.output")]
        self.assertIn("blat: not sent: cannot connect", read_text(output.replace(DOC_SPOOL, self.spool)))

        # The server is back: a test mail right after editing the settings.
        self.write(self.smtp.port)
        done = self.run_doc(doc_command(CHECKLIST, "sudo tovanel-admin test-mail"))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        (test_mail,) = self.wait_for_mails(1)
        self.assertEqual(test_mail["rcpt_tos"], ["you@example.org"])

        # The resend section, in its order: what waits, then all of it.
        self.assertEqual(doc_command(RESEND, 'sudo tovanel-admin list --state "not mailed"'), pending)
        self.assertEqual(self.listed(self.run_doc(pending)), [waiting])
        done = self.run_doc(doc_command(RESEND, "sudo tovanel-admin resend --pending"))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        _, resent = self.wait_for_mails(2)
        self.assertEqual(resent["rcpt_tos"], ["webmaster@example.org"])
        self.assertIn(b"Subject: Waiting", resent["data"])
        self.assertIn(b"Reply-To: ann@example.org", resent["data"])
        self.assertIn(b'filename="plan.pdf"', resent["data"])
        self.assertEqual(self.listed(self.run_doc(pending)), [])

        # One message file: a new one that was not mailed goes, status 0.
        one = doc_command(RESEND, "sudo tovanel-admin resend " + DOC_SPOOL)
        self.write(closed_port())
        later, _ = self.submit_one(self.form("Later"))
        self.write(self.smtp.port)
        done = self.run_doc(one, later)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn(b"Subject: Later", self.wait_for_mails(3)[2]["data"])

        # Mailed, refused or caught by the honeypot: sent again only with
        # --force; 75 when that one was not mailed again.
        refused, _ = self.submit_one(urlencode([("mailto", "someone@elsewhere.example"),
                                                ("subject", "Refused")]).encode())
        caught, _ = self.submit_one(self.form("Caught", website_url="http://spam.example/"))
        self.assertEqual([line[2] for line in self.states()[-2:]], [b"refused", b"honeypot"])
        for name in (later, refused, caught):
            with self.subTest(name):
                done = self.run_doc(one, name)
                self.assertEqual(done.returncode, 65, done.stdout)
                self.assertIn("(--force sends it again)", done.stdout)
        self.assertIn("--force", doc_code(RESEND))
        self.write(closed_port())
        forced = shlex.join(shlex.split(one)[:3] + ["--force"] + shlex.split(one)[3:])
        self.assertEqual(self.run_doc(forced, caught).returncode, 75)
        self.assertIn("75 that one was not mailed again", " ".join(RESEND.split()))
        self.assertEqual(len(self.smtp.messages()), 3, "none of the refused resends reached the server")

    def test_the_relays_steps_show_the_queued_test_mail(self):
        if not web_servers.AS_ROOT:
            self.skipTest("Postfix's master runs only as root")
        if not os.path.exists(web_servers.POSTFIX):
            self.skipTest("no Postfix here; scripts/install-deps.sh installs it")
        # Postfix takes the mail; its smarthost is down, so the mail waits.
        relay = web_servers.PostfixRelay(closed_port())
        self.addCleanup(shutil.rmtree, relay.top, True)
        relay.start()
        self.addCleanup(relay.stop)
        self.write(relay.port)
        done = self.run_doc(doc_command(CHECKLIST, "sudo tovanel-admin test-mail"))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr + relay.log_text())

        # 5. mailq, on the relay's own configuration.
        deadline = time.monotonic() + 30
        while True:
            held = subprocess.run([doc_command(CHECKLIST, "mailq")], env={"PATH": "/usr/sbin:/usr/bin:/bin",
                                                                           "MAIL_CONFIG": relay.config},
                                  capture_output=True, text=True, timeout=60)
            if "Connection refused" in held.stdout or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertIn("you@example.org", held.stdout, held.stderr + relay.log_text())
        self.assertIn("Connection refused", held.stdout)

        # 6. Where no syslog runs: the log file set with postconf -e, then a reload.
        (setting,) = [code for code in doc_code(CHECKLIST) if code.startswith("maillog_file = ")]
        self.assertIn("`postconf -e` and reload", CHECKLIST)
        log = os.path.join(relay.top, "postfix.log")
        subprocess.run(["/usr/sbin/postconf", "-c", relay.config, "-e", setting.replace("/var/log", relay.top)],
                       check=True, timeout=60)
        relay.postfix("reload")
        relay.flush()
        deadline = time.monotonic() + 30
        while not (os.path.exists(log) and "you@example.org" in read_text(log)):
            self.assertLess(time.monotonic(), deadline, relay.log_text())
            time.sleep(0.2)


if __name__ == "__main__":
    admin_test.ADMIN, admin_test.GATEWAY, admin_test.BLAT = (os.path.abspath(a) for a in sys.argv[1:4])
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)
