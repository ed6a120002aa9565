"""End to end in a real browser: the demo (lighttpd, the gateway, blat and
its SMTP server, under the shipped settings file) serves the sample forms
and the forms in forms/, and Debian's chromium, driven headless by
submit.mjs, fills and submits them. The shipped "Submissions per minute"
lets five through a minute: the demo gets five. Then the features form
owners use (a redirect, fetch() from another origin through CORS, required
fields) and other bodies on a site of the test's own, with settings that
list the origins and set no rate limit.

Usage: browser_test.py GATEWAY BLAT [unittest options]

Installs playwright-core with npm ci, from this folder's package.json and
package-lock.json, into the folder named by TOVANEL_NODE_DIR (ctest names one
in the build tree; else build/tests/browser-node), never into the source
tree; again only when the lock file has changed. The browser is the chromium
on PATH, never a download.
"""

import base64
import contextlib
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
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(os.path.dirname(HERE))
NODE_DIR = os.environ.get("TOVANEL_NODE_DIR") or os.path.join(REPOSITORY, "build", "tests", "browser-node")
FORMS = os.path.join(HERE, "forms")
sys.path.insert(0, os.path.dirname(HERE))
import settings_file  # noqa: E402
import smtp_server  # noqa: E402
import web_servers  # noqa: E402
GATEWAY = None
BLAT = None
FAILURE_LINE = "Error calling blat ..."
ATTACHED_NAME = "plan.txt"
ATTACHED = "A file from the demo's form: ½ € ✓\r\n".encode()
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


def submit(base, cases):
    """Runs submit.mjs on cases, each (form path or whole URL, fields to fill, options); its results, bodies decoded."""
    request = {"base": base, "cases": []}
    for form, fill, *options in cases:
        case = dict(options[0] if options else {}, fill=fill)
        case["url" if form.startswith("http") else "form"] = form
        request["cases"].append(case)
    environment = dict(os.environ, NODE_PATH=os.path.join(NODE_DIR, "node_modules"))
    done = subprocess.run(["node", os.path.join(HERE, "submit.mjs")], input=json.dumps(request),
                          capture_output=True, text=True, timeout=180, cwd=HERE, env=environment)
    if done.returncode != 0:
        raise AssertionError("submit.mjs failed: " + done.stderr)
    results = json.loads(done.stdout)
    for result in results:
        if "body" in result:
            result["body"] = base64.b64decode(result["body"])
        for call in result["gateway"]:
            if call["body"] is not None:
                call["body"] = base64.b64decode(call["body"])
    return results


def mails_by_subject(folder):
    """The mails the SMTP server kept in folder, as {subject: [(record, mail)]}."""
    mails = {}
    for name in sorted(os.listdir(folder)):
        if name.endswith(".json"):
            record = json.loads(read_bytes(os.path.join(folder, name)))
            mail = email.message_from_bytes(base64.b64decode(record["data"]), policy=email.policy.default)
            mails.setdefault(mail["Subject"], []).append((record, mail))
    return mails


def records_holding(spool, text):
    """The message files in spool that hold text."""
    return [n for n in sorted(os.listdir(spool)) if n.startswith("Tovanel") and n.endswith(".txt")
            and text.encode() in read_bytes(os.path.join(spool, n))]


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


def text_of(mail):
    """The mail's text: the whole of a plain mail, the first part of one with files."""
    return mail.get_body(preferencelist=("plain",)).get_content()


class MailChecks:
    def only_mail(self, subject, name):
        """The one mail with this subject from the visitor of this name."""
        self.assertIn(subject, self.mails, "mails: %r" % list(self.mails))
        found = [(record, mail) for record, mail in self.mails[subject]
                 if "name = %s " % name in text_of(mail).splitlines()]
        self.assertEqual(len(found), 1)
        return found[0]

    def check_pairs(self, mail, pairs):
        lines = text_of(mail).splitlines()
        for name, value in pairs:
            self.assertIn("%s = %s " % (name, value), lines)

    def assert_no_mail_from(self, name):
        for subject, mails in self.mails.items():
            for _, mail in mails:
                self.assertNotIn("name = %s " % name, text_of(mail).splitlines(), subject)


class Browser(MailChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        install_playwright()
        cls.demo = subprocess.Popen(
            [sys.executable, os.path.join(REPOSITORY, "scripts", "demo.py"), "--gateway", GATEWAY,
             "--blat", BLAT, "--pages", FORMS],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True, start_new_session=True)
        cls.lines = queue.Queue()
        cls.reader = threading.Thread(target=forward_lines, args=(cls.demo.stdout, cls.lines), daemon=True)
        cls.reader.start()
        try:
            banner = "".join(read_until(cls.lines, r"^Settings:"))
            cls.base = re.search(r"^Form: +(http://127\.0\.0\.1:\d+)/$", banner, re.M).group(1)
            cls.mail_folder = re.search(r"^Mail folder: +(.+)$", banner, re.M).group(1)
            cls.spool = re.search(r"^Messages: +(.+)$", banner, re.M).group(1)
            cls.files = tempfile.mkdtemp(prefix="tovanel-browser-demo-files-")
            with open(os.path.join(cls.files, ATTACHED_NAME), "wb") as f:
                f.write(ATTACHED)
            cls.results = submit(cls.base, [
                ("/", {"name": "Ada Lovelace", "sender": "ada@example.org", "comment": "Sample form"}),
                ("/builtin.html", {"name": "Zoë Ångström", "comment": "Grüße aus Köln: ½ € ✓"}),
                ("/contact-fetch.html", {"name": "Fred", "sender": "fred@example.org", "comment": "by fetch()"},
                 {"inPlace": True}),
                ("/contact-redirect.html", {"name": "Rosa", "sender": "rosa@example.org", "comment": "a file"},
                 {"files": {"attachment": os.path.join(cls.files, ATTACHED_NAME)}, "reload": True}),
                ("/", {"name": "Bot", "comment": "spam", "website_url": "http://spam.example/"}),
            ])
            cls.mails = mails_by_subject(cls.mail_folder)
        except BaseException:
            cls.stop_demo()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stop_demo()

    @classmethod
    def stop_demo(cls):
        shutil.rmtree(getattr(cls, "files", ""), ignore_errors=True)
        if cls.demo.poll() is None:
            os.kill(cls.demo.pid, signal.SIGINT)
            try:
                cls.demo.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.kill(cls.demo.pid, signal.SIGKILL)
                cls.demo.wait(timeout=10)
        cls.reader.join(timeout=10)
        cls.demo.stdout.close()

    def test_sample_form_shows_its_page_file_and_mails(self):
        result = self.results[0]
        self.assertEqual(result["status"], 200)
        self.assertEqual(result["type"], "text/html; charset=utf-8")
        self.assertEqual(result["h1"], ["Thank you for your message"])
        record, mail = self.only_mail("Contact form", "Ada Lovelace")
        self.assertEqual(record["rcpt_tos"], ["webmaster"])
        # The shipped "Visitor address": the mail comes from Sender, a reply
        # goes to the visitor.
        self.assertEqual(record["mail_from"], "forms@example.org")
        self.assertEqual((mail["From"], mail["Reply-To"]), ("forms@example.org", "ada@example.org"))
        self.assertEqual(mail["To"], "webmaster")
        self.check_pairs(mail, [("name", "Ada Lovelace"), ("sender", "ada@example.org"),
                                ("comment", "Sample form"), ("Tovanel-Page", "thanks.htm")])

    def test_non_ascii_text_is_thanked_and_mailed_as_utf8(self):
        result = self.results[1]
        # The shipped "Page charset" names the character set of the visitor's bytes.
        self.assertEqual(result["type"], "text/html; charset=utf-8")
        self.assertEqual(result["h1"], ["Thank you Zoë Ångström."])
        self.assertIn("<H1>Thank you Zoë Ångström.</H1>".encode(), result["body"])
        self.assertNotIn(FAILURE_LINE.encode(), result["body"])
        record, mail = self.only_mail("Browser: built-in page", "Zoë Ångström")
        self.assertEqual(record["rcpt_tos"], ["webmaster"])
        self.assertEqual(mail.get_content_charset(), "utf-8")
        self.check_pairs(mail, [("name", "Zoë Ångström"), ("comment", "Grüße aus Köln: ½ € ✓"),
                                ("subject", "Browser: built-in page")])

    def test_sample_fetch_page_posts_and_reads_ok(self):
        result = self.results[2]
        self.assertEqual((result["state"], result["text"]), ("sent", "Thank you, your message has been sent."))
        self.assertEqual(result["gateway"], [{"method": "POST", "status": 200, "body": b'{"ok":true}\r\n'}])
        record, mail = self.only_mail("Contact form (fetch)", "Fred")
        self.assertEqual((record["rcpt_tos"], mail["Reply-To"]), (["webmaster"], "fred@example.org"))
        self.check_pairs(mail, [("comment", "by fetch()")])

    def test_sample_form_with_a_file_mails_it_and_lands_on_the_thank_you_page(self):
        result = self.results[3]
        self.assertEqual(result["redirect"], {"status": 303, "location": "/thank-you.html"})
        self.assertEqual(result["url"], self.base + "/thank-you.html")
        self.assertEqual(result["h1"], ["Thank you, your message is on its way"])
        self.assertEqual(result["reloadH1"], result["h1"])
        self.assertEqual([call["method"] for call in result["gateway"]], ["POST"], "the reload reached no gateway")
        record, mail = self.only_mail("Contact form (with a file)", "Rosa")
        self.assertEqual((record["rcpt_tos"], mail["Reply-To"]), (["webmaster"], "rosa@example.org"))
        self.check_pairs(mail, [("attachment", "%s (%d bytes)" % (ATTACHED_NAME, len(ATTACHED)))])
        self.assertEqual([(a.get_filename(), a.get_payload(decode=True)) for a in mail.iter_attachments()],
                         [(ATTACHED_NAME, ATTACHED)])

    def test_the_honeypot_answers_as_usual_and_mails_nothing(self):
        result = self.results[4]
        self.assertEqual((result["status"], result["h1"]), (200, ["Thank you for your message"]))
        (record,) = records_holding(self.spool, "name = Bot ")
        self.assert_no_mail_from("Bot")
        with open(os.path.join(self.spool, "tovanel.state"), "rb") as f:
            states = {line.split(b"\t")[1]: line.split(b"\t")[2] for line in f.read().splitlines()}
        self.assertEqual(states[record.encode()], b"honeypot")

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


class FormFeatures(MailChecks, unittest.TestCase):
    """A redirect after the submission, a page on another origin that posts
    with fetch() through CORS, and required fields. The site is lighttpd with
    the gateway, blat and an SMTP server of its own, whose settings list two
    origins: the site's own and a second site's, which serves the sample
    fetch() page; a third site serves the same page from an origin not
    listed."""

    @classmethod
    def setUpClass(cls):
        install_playwright()
        cls.stack = contextlib.ExitStack()
        try:
            cls.start(cls.stack)
        except BaseException:
            cls.stack.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    @classmethod
    def start(cls, stack):
        smtp = smtp_server.SmtpServer()
        stack.callback(smtp.stop)
        site = cls.start_site(stack)
        for name in os.listdir(FORMS):
            shutil.copy(os.path.join(FORMS, name), os.path.join(site.root, name))
        shutil.copy(os.path.join(REPOSITORY, "examples", "thank-you.html"), os.path.join(site.root, "thank-you.html"))
        gateway = site.server.url("/cgi-bin/tovanel")
        with open(os.path.join(REPOSITORY, "examples", "contact-fetch.html"), encoding="utf-8") as f:
            fetch_page = f.read().replace('action="/cgi-bin/tovanel"', 'action="%s"' % gateway)
        cls.listed, cls.unlisted = (cls.start_site(stack).server for _ in range(2))
        for other in (cls.listed, cls.unlisted):
            other.site.add_file(other.site.root, "contact-fetch.html", fetch_page)
        # A GET form on another site whose page sends no Referer: the browser
        # then names no origin at all.
        cls.unlisted.site.add_file(cls.unlisted.site.root, "get-no-referrer.html", (
            '<!DOCTYPE html><html><head><meta charset="utf-8"><meta name="referrer" content="no-referrer">'
            '<title>GET</title></head><body><form method="get" action="%s">'
            '<input type="hidden" name="mailto" value="webmaster">'
            '<input type="hidden" name="subject" value="Browser: GET elsewhere">'
            '<input name="name"><button type="submit">Send</button></form></body></html>\n') % gateway)
        # The site's own origin too: a browser names it on every POST.
        origins = ", ".join(server.url("") for server in (site.server, cls.listed))
        settings_file.write(site.settings, {
            settings_file.MAILER_KEY: {"SMTP server": "127.0.0.1:%d" % smtp.port, "Sender": "forms@example.org",
                                       "TLS": "none"},
            settings_file.GATEWAY_KEY: {"Allowed recipients": "webmaster", "Allowed origins": origins},
            settings_file.GATEWAY_KEY + r"\Aliases": {"sales": "orders@example.org"},
        })
        cls.base = site.server.url("")
        cls.spool = site.spool
        fetch = {"inPlace": True}
        cls.results = submit(cls.base, [
            ("/redirect.html", {"name": "Rita", "comment": "redirected"}, {"reload": True}),
            (cls.listed.url("/contact-fetch.html"),
             {"name": "Fay", "sender": "fay@example.org", "comment": "from a listed origin"}, fetch),
            (cls.listed.url("/contact-fetch.html"), {"name": "Mo"}, fetch),
            (cls.unlisted.url("/contact-fetch.html"), {"name": "Una", "comment": "from elsewhere"}, fetch),
            ("/required.html", {"name": "Remy"}),
            (cls.unlisted.url("/get-no-referrer.html"), {"name": "Gil"}, {}),
            ("/builtin.html", {"name": MARKUP_NAME, "comment": "markup"}),
            ("/multipart.html", {"name": "Mia Müller", "comment": "raw body"}),
            ("/refused.html", {"name": "Rex", "comment": "refused"}),
        ])
        cls.mails = mails_by_subject(smtp.directory)
        cls.mail_folder = smtp.directory
        cls.server_logs = site.server.logs()

    @staticmethod
    def start_site(stack):
        """A site served by lighttpd, stopped and removed when stack closes; its server as site.server."""
        site = web_servers.Site(GATEWAY, BLAT, settings_file.text({}), prefix="tovanel-browser-")
        stack.callback(shutil.rmtree, site.top, True)
        site.server = web_servers.Lighttpd(site).start()
        stack.callback(site.server.stop)
        return site

    def test_a_redirect_lands_on_the_thank_you_page_and_a_reload_sends_nothing(self):
        result = self.results[0]
        self.assertEqual(result["redirect"], {"status": 303, "location": "/thank-you.html"})
        self.assertEqual(result["url"], self.base + "/thank-you.html")
        self.assertEqual(result["status"], 200)
        self.assertEqual(result["h1"], ["Thank you, your message is on its way"])
        self.assertEqual(result["reloadH1"], result["h1"])
        self.assertEqual([call["method"] for call in result["gateway"]], ["POST"], "the reload reached no gateway")
        self.assertEqual(len(records_holding(self.spool, "name = Rita ")), 1)
        # The alias is the administrator's: its address gets the mail, the
        # record keeps what the form sent.
        record, mail = self.only_mail("Browser: redirect", "Rita")
        self.assertEqual(record["rcpt_tos"], ["orders@example.org"])
        self.check_pairs(mail, [("mailto", "sales"), ("comment", "redirected"),
                                ("Tovanel-Redirect", "/thank-you.html")])

    def test_a_page_on_a_listed_origin_posts_with_fetch_and_reads_ok(self):
        result = self.results[1]
        self.assertEqual((result["state"], result["text"]), ("sent", "Thank you, your message has been sent."))
        self.assertEqual(result["gateway"], [{"method": "POST", "status": 200, "body": b'{"ok":true}\r\n'}])
        record, mail = self.only_mail("Contact form (fetch)", "Fay")
        self.assertEqual(record["rcpt_tos"], ["webmaster"])
        self.assertEqual(record["mail_from"], "fay@example.org")
        self.check_pairs(mail, [("sender", "fay@example.org"), ("comment", "from a listed origin")])

    def test_a_page_on_a_listed_origin_reads_which_fields_are_missing(self):
        result = self.results[2]
        self.assertEqual((result["state"], result["text"]), ("missing_fields", "Please fill in: comment"))
        answer = b'{"ok":false,"error":"missing_fields","fields":["comment"]}\r\n'
        self.assertEqual(result["gateway"], [{"method": "POST", "status": 422, "body": answer}])
        self.assertEqual(len(records_holding(self.spool, "name = Mo ")), 1)
        self.assert_no_mail_from("Mo")

    def test_a_page_on_an_origin_not_listed_cannot_read_the_answer_and_nothing_is_mailed(self):
        result = self.results[3]
        self.assertEqual(result["state"], "unreadable")
        self.assertEqual([call["method"] for call in result["gateway"]], ["POST"])
        self.assertEqual(len(records_holding(self.spool, "name = Una ")), 1, "the gateway took it and kept it")
        self.assertIn('not mailed: origin of "%s" not in Allowed origins' % self.unlisted.url(""), self.server_logs)
        self.assert_no_mail_from("Una")

    def test_a_get_from_another_site_that_names_no_origin_is_kept_and_not_mailed(self):
        result = self.results[5]
        self.assertEqual([call["method"] for call in result["gateway"]], ["GET"])
        self.assertIn(FAILURE_LINE.encode(), result["body"])
        self.assertEqual(len(records_holding(self.spool, "name = Gil ")), 1, "the gateway took it and kept it")
        self.assertIn("not mailed: a GET with neither Origin nor Referer, while Allowed origins is set",
                      self.server_logs)
        self.assertNotIn("Browser: GET elsewhere", self.mails)

    def test_a_missing_required_field_shows_its_page(self):
        result = self.results[4]
        self.assertEqual(result["status"], 422)
        self.assertEqual(result["h1"], ["Please fill in: comment"])
        self.assertEqual(result["body"], b"<HEAD><TITLE>Missing fields</TITLE></HEAD>\r\n<BODY><H1>Please fill in: "
                                         b"comment</H1><P>Go back to the form and try again.</P></BODY></HTML>\r\n")
        self.assertEqual(len(records_holding(self.spool, "name = Remy ")), 1)
        self.assertNotIn("Browser: required", self.mails)

    def test_markup_in_the_name_shows_as_text_and_runs_no_script(self):
        result = self.results[6]
        self.assertEqual(result["status"], 200)
        self.assertEqual(result["h1"][0], "Thank you %s." % MARKUP_NAME)
        self.assertFalse(result["scriptRan"])
        self.assertEqual(result["dialogs"], [])
        self.assertNotIn(b"<script>", result["body"])
        record, mail = self.only_mail("Browser: built-in page", MARKUP_NAME)
        self.assertEqual(record["rcpt_tos"], ["webmaster"])

    def test_multipart_form_is_decoded_and_mailed(self):
        result = self.results[7]
        self.assertEqual(result["status"], 200)
        self.assertEqual(len(result["h1"]), 1, "a thank-you line and no failure line")
        record, mail = self.only_mail("Browser: multipart", "Mia Müller")
        self.assertEqual(record["rcpt_tos"], ["webmaster"])
        self.check_pairs(mail, [("name", "Mia Müller"), ("comment", "raw body")])

    def test_refused_recipient_shows_the_failure_line_and_mails_nothing(self):
        result = self.results[8]
        self.assertEqual(result["h1"], ["Thank you Rex.", FAILURE_LINE])
        self.assertNotIn("Browser: refused", self.mails)
        self.assertNotIn(b"elsewhere.example", read_bytes(os.path.join(self.mail_folder, "commands")))


def load_tests(loader, tests, pattern):
    # The Ctrl-C case ends the demo, so it runs last of its class.
    names = sorted(loader.getTestCaseNames(Browser), key=lambda n: n == "test_demo_stops_everything_on_ctrl_c")
    suite = unittest.TestSuite(Browser(name) for name in names)
    suite.addTests(loader.loadTestsFromTestCase(FormFeatures))
    return suite


if __name__ == "__main__":
    GATEWAY, BLAT = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
