"""End to end in a real browser: the demo (lighttpd, the gateway, blat and
its SMTP server) serves the sample form and the forms in forms/, and
Debian's chromium, driven headless by submit.mjs, fills and submits them.

Usage: browser_test.py GATEWAY BLAT [unittest options]

Installs playwright-core with npm ci, from this folder's package.json and
package-lock.json, into the folder named by TOVANEL_NODE_DIR (ctest names one
in the build tree; else build/tests/browser-node), never into the source
tree; again only when the lock file has changed. The browser is the chromium
on PATH, never a download.
"""

import base64
import email
import email.policy
import json
import os
import re
import queue
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(os.path.dirname(HERE))
NODE_DIR = os.environ.get("TOVANEL_NODE_DIR") or os.path.join(REPOSITORY, "build", "tests", "browser-node")
GATEWAY = None
BLAT = None
FAILURE_LINE = "Error calling blat ..."
MARKUP_NAME = '<script>window.scriptRan = true; alert(1)</script><img src="x" onerror="window.scriptRan = true">'


def read_until(lines, pattern, seconds=60):
    """Lines of the demo's output up to the first that matches."""
    seen = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            line = lines.get(timeout=0.5)
        except queue.Empty:
            continue
        if line is None:
            break
        seen.append(line)
        if re.search(pattern, line):
            return seen
    raise AssertionError("the demo never printed %r; it printed %r" % (pattern, "".join(seen)))


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def forward_lines(stream, lines):
    for line in stream:
        lines.put(line)
    lines.put(None)


def install_playwright():
    """npm ci in NODE_DIR, unless it already holds this lock file's install."""
    lock = os.path.join(HERE, "package-lock.json")
    installed_lock = os.path.join(NODE_DIR, "package-lock.json")
    if (os.path.isdir(os.path.join(NODE_DIR, "node_modules", "playwright-core"))
            and os.path.exists(installed_lock) and read_bytes(installed_lock) == read_bytes(lock)):
        return
    os.makedirs(NODE_DIR, exist_ok=True)
    for name in ("package.json", "package-lock.json"):
        shutil.copyfile(os.path.join(HERE, name), os.path.join(NODE_DIR, name))
    subprocess.run(["npm", "ci", "--no-audit", "--no-fund"], cwd=NODE_DIR, check=True,
                   stdout=subprocess.DEVNULL, timeout=300)


class Browser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        install_playwright()
        cls.demo = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(REPOSITORY, "scripts", "demo.py"), "--gateway", GATEWAY,
             "--blat", BLAT, "--pages", os.path.join(HERE, "forms")],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True, start_new_session=True)
        cls.lines = queue.Queue()
        cls.reader = threading.Thread(target=forward_lines, args=(cls.demo.stdout, cls.lines), daemon=True)
        cls.reader.start()
        try:
            banner = "".join(read_until(cls.lines, r"^Settings:"))
            cls.base = re.search(r"^Form: +(http://127\.0\.0\.1:\d+)/$", banner, re.M).group(1)
            cls.mail_folder = re.search(r"^Mail folder: +(.+)$", banner, re.M).group(1)
            cls.spool = re.search(r"^Messages: +(.+)$", banner, re.M).group(1)
            cls.results = cls.submit([
                ("/", {"name": "Ada Lovelace", "sender": "ada@example.org", "comment": "Sample form"}),
                ("/builtin.html", {"name": "Zoë Ångström", "comment": "Grüße aus Köln: ½ € ✓"}),
                ("/builtin.html", {"name": MARKUP_NAME, "comment": "markup"}),
                ("/multipart.html", {"name": "Mia Müller", "comment": "raw body"}),
                ("/refused.html", {"name": "Rex", "comment": "refused"}),
            ])
            cls.mails = cls.mails_by_subject()
        except BaseException:
            cls.stop_demo()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stop_demo()

    @classmethod
    def stop_demo(cls):
        if cls.demo.poll() is None:
            os.kill(cls.demo.pid, signal.SIGINT)
            try:
                cls.demo.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.kill(cls.demo.pid, signal.SIGKILL)
                cls.demo.wait(timeout=10)
        cls.reader.join(timeout=10)
        cls.demo.stdout.close()

    @classmethod
    def submit(cls, cases):
        request = {"base": cls.base, "cases": [{"form": form, "fill": fill} for form, fill in cases]}
        environment = dict(os.environ, NODE_PATH=os.path.join(NODE_DIR, "node_modules"))
        done = subprocess.run(["node", os.path.join(HERE, "submit.mjs")], input=json.dumps(request),
                              capture_output=True, text=True, timeout=180, cwd=HERE, env=environment)
        if done.returncode != 0:
            raise AssertionError("submit.mjs failed: " + done.stderr)
        results = json.loads(done.stdout)
        for result in results:
            result["body"] = base64.b64decode(result["body"])
        return results

    @classmethod
    def mails_by_subject(cls):
        mails = {}
        for name in sorted(os.listdir(cls.mail_folder)):
            if name.endswith(".json"):
                record = json.loads(read_bytes(os.path.join(cls.mail_folder, name)))
                mail = email.message_from_bytes(base64.b64decode(record["data"]), policy=email.policy.default)
                mails.setdefault(mail["Subject"], []).append((record, mail))
        return mails

    def only_mail(self, subject, name):
        """The one mail with this subject from the visitor of this name."""
        self.assertIn(subject, self.mails, "mails: %r" % list(self.mails))
        found = [(record, mail) for record, mail in self.mails[subject]
                 if "name = %s " % name in mail.get_content().splitlines()]
        self.assertEqual(len(found), 1)
        return found[0]

    def check_pairs(self, mail, pairs):
        lines = mail.get_content().splitlines()
        for name, value in pairs:
            self.assertIn("%s = %s " % (name, value), lines)

    def test_sample_form_shows_its_page_file_and_mails(self):
        result = self.results[0]
        self.assertEqual(result["status"], 200)
        self.assertEqual(result["h1"], ["Thank you for your message"])
        record, mail = self.only_mail("Contact form", "Ada Lovelace")
        self.assertEqual(record["rcpt_tos"], ["webmaster"])
        self.assertEqual(record["mail_from"], "ada@example.org")
        self.assertEqual(mail["To"], "webmaster")
        self.check_pairs(mail, [("name", "Ada Lovelace"), ("sender", "ada@example.org"),
                                ("comment", "Sample form"), ("Tovanel-Page", "thanks.htm")])

    def test_non_ascii_text_is_thanked_and_mailed_as_utf8(self):
        result = self.results[1]
        # The built-in page declares no character set; its bytes are the visitor's.
        self.assertIn("<H1>Thank you Zoë Ångström.</H1>".encode(), result["body"])
        self.assertNotIn(FAILURE_LINE.encode(), result["body"])
        record, mail = self.only_mail("Browser: built-in page", "Zoë Ångström")
        self.assertEqual(record["rcpt_tos"], ["webmaster"])
        self.assertEqual(mail.get_content_charset(), "utf-8")
        self.check_pairs(mail, [("name", "Zoë Ångström"), ("comment", "Grüße aus Köln: ½ € ✓"),
                                ("subject", "Browser: built-in page")])

    def test_markup_in_the_name_shows_as_text_and_runs_no_script(self):
        result = self.results[2]
        self.assertEqual(result["status"], 200)
        self.assertEqual(result["h1"][0], "Thank you %s." % MARKUP_NAME)
        self.assertFalse(result["scriptRan"])
        self.assertEqual(result["dialogs"], [])
        self.assertNotIn(b"<script>", result["body"])
        record, mail = self.only_mail("Browser: built-in page", MARKUP_NAME)
        self.assertEqual(record["rcpt_tos"], ["webmaster"])

    def test_multipart_form_is_decoded_and_mailed(self):
        result = self.results[3]
        self.assertEqual(result["status"], 200)
        self.assertEqual(len(result["h1"]), 1, "a thank-you line and no failure line")
        record, mail = self.only_mail("Browser: multipart", "Mia Müller")
        self.assertEqual(record["rcpt_tos"], ["webmaster"])
        self.check_pairs(mail, [("name", "Mia Müller"), ("comment", "raw body")])

    def test_refused_recipient_shows_the_failure_line_and_mails_nothing(self):
        result = self.results[4]
        self.assertEqual(result["h1"], ["Thank you Rex.", FAILURE_LINE])
        self.assertNotIn("Browser: refused", self.mails)
        self.assertNotIn(b"elsewhere.example", read_bytes(os.path.join(self.mail_folder, "commands")))

    def test_demo_stops_everything_on_ctrl_c(self):
        port = int(self.base.rsplit(":", 1)[1])
        os.kill(self.demo.pid, signal.SIGINT)
        rest = "".join(read_until(self.lines, r"^Stopped\.$", 30))
        self.demo.wait(timeout=30)
        self.assertIn("== Mail", rest)
        self.assertEqual(self.demo.returncode, 0)
        self.assertFalse(os.path.exists(self.mail_folder))
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", port), timeout=2).close()


def load_tests(loader, tests, pattern):
    # The Ctrl-C case ends the demo, so it runs last.
    names = sorted(loader.getTestCaseNames(Browser), key=lambda n: n == "test_demo_stops_everything_on_ctrl_c")
    return unittest.TestSuite(Browser(name) for name in names)


if __name__ == "__main__":
    GATEWAY, BLAT = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
