"""The gateway behind each real web server (lighttpd, Apache with mod_cgid
under the event MPM and with mod_cgi under prefork, nginx with fcgiwrap),
mailing with the project's blat through a real SMTP server on 127.0.0.1: a
GET and a POST submission, a POST whose body is far larger than the gateway
takes, a redirect after the submission, and the sample form from the web
root with its thank-you page in the CGI folder; lighttpd daemonized as
Debian's init script starts it, keeping the gateway's log lines in its
breakage log. Then the mail path through a local Postfix relay, with the
relay's smarthost down and back.

Usage: web_server_test.py GATEWAY BLAT [unittest options]
"""

import email
import email.policy
import http.client
import os
import re
import shutil
import sys
import time
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import smtp_server  # noqa: E402
import web_servers  # noqa: E402

GATEWAY = None
BLAT = None
EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")


def wait_for_mail(smtp, count, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        messages = smtp.messages()
        if len(messages) >= count:
            return messages
        time.sleep(0.05)
    return smtp.messages()


def read_example(name):
    with open(os.path.join(EXAMPLES, name), encoding="utf-8") as f:
        return f.read()


def post(url, fields):
    request = urllib.request.Request(url, data=urllib.parse.urlencode(fields).encode(), headers={
        "Content-Type": "application/x-www-form-urlencoded"})
    with urllib.request.urlopen(request, timeout=30) as answer:
        return answer.status, answer.read()


class WebServerCase:
    """The same submissions through one server; subclasses name it."""

    server_class = None

    def setUp(self):
        self.smtp = smtp_server.SmtpServer()
        self.addCleanup(self.smtp.stop)
        self.site = web_servers.Site(GATEWAY, BLAT, web_servers.settings_text(self.smtp.port, "webmaster"))
        self.addCleanup(shutil.rmtree, self.site.top, True)
        self.server = self.server_class(self.site).start()
        self.addCleanup(self.server.stop)

    def submit(self, fields, method):
        body = urllib.parse.urlencode(fields).encode()
        url = self.server.url("/cgi-bin/tovanel")
        if method == "GET":
            request = urllib.request.Request(url + "?" + body.decode())
        else:
            request = urllib.request.Request(url, data=body, headers={
                "Content-Type": "application/x-www-form-urlencoded"})
        with urllib.request.urlopen(request, timeout=30) as answer:
            return answer.status, answer.read()

    def check_mailed(self, status, page, name, subject, pairs):
        self.assertEqual(status, 200, self.server.logs())
        self.assertIn(b"<H1>Thank you " + name.encode() + b".</H1>", page)
        self.assertIn(b"Your message has been sent to webmaster", page)
        self.assertNotIn(b"Error calling blat", page, self.outputs())
        self.assertTrue(page.endswith(b"</BODY></HTML>\r\n"), page[-200:])
        messages = wait_for_mail(self.smtp, 1)
        self.assertEqual(len(messages), 1)
        self.assertEqual(messages[0]["rcpt_tos"], ["webmaster"])
        mail = email.message_from_bytes(messages[0]["data"], policy=email.policy.default)
        self.assertEqual(mail["Subject"], subject)
        self.assertEqual(mail["To"], "webmaster")
        lines = mail.get_content().splitlines()
        for pair in pairs:
            self.assertIn(pair + " ", lines)
        self.assertEqual(len(self.site.messages()), 1)

    def outputs(self):
        path = os.path.join(self.site.spool, "tovanel.output")
        if not os.path.exists(path):
            return "no tovanel.output"
        with open(path, errors="replace") as f:
            return f.read()

    def test_get_submission(self):
        status, page = self.submit({"mailto": "webmaster", "subject": "By GET", "name": "Gina",
                                    "comment": "a & b = c"}, "GET")
        self.check_mailed(status, page, "Gina", "By GET", ["name = Gina", "comment = a & b = c"])

    def test_post_submission(self):
        status, page = self.submit({"mailto": "webmaster", "subject": "By POST", "name": "Pat",
                                    "comment": "Hi there"}, "POST")
        self.check_mailed(status, page, "Pat", "By POST", ["name = Pat", "comment = Hi there"])

    def test_post_body_larger_than_64_kib(self):
        # The gateway keeps 4095 bytes; the server still hands over and
        # expects taken every byte it announced.
        fields = {"mailto": "webmaster", "subject": "Large", "name": "Lars", "comment": "x" * 100000}
        status, page = self.submit(fields, "POST")
        self.check_mailed(status, page, "Lars", "Large", ["name = Lars"])
        self.assertNotIn("Error writing request body", self.server.logs())

    def test_a_redirect_after_the_submission_reaches_the_browser(self):
        # A local Location without a Status line is a redirect that the
        # server follows itself, and a reload would send the form again: the
        # client must see the 303 and fetch the page itself.
        self.site.add_file(self.site.root, "thank-you.html", "<h1>Thank you</h1>\n")
        body = urllib.parse.urlencode({"mailto": "webmaster", "subject": "Redirected", "name": "Rae",
                                       "Tovanel-Redirect": "/thank-you.html"})
        connection = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
        try:
            connection.request("POST", "/cgi-bin/tovanel", body, {"Content-Type": "application/x-www-form-urlencoded"})
            answer = connection.getresponse()
            answer.read()
        finally:
            connection.close()
        self.assertEqual(answer.status, 303, self.server.logs())
        self.assertEqual(answer.getheader("Location"), "/thank-you.html")
        with urllib.request.urlopen(self.server.url("/thank-you.html"), timeout=30) as page:
            self.assertEqual(page.read(), b"<h1>Thank you</h1>\n")
        messages = wait_for_mail(self.smtp, 1)
        self.assertEqual(len(messages), 1, self.outputs())
        mail = email.message_from_bytes(messages[0]["data"], policy=email.policy.default)
        self.assertEqual(mail["Subject"], "Redirected")
        self.assertEqual(len(self.site.messages()), 1)

    def test_sample_form_in_the_web_root_and_its_page_in_the_cgi_folder(self):
        # Where the deployment notes put them: the form is served from the
        # web root, and its Tovanel-Page is found because the server starts
        # the gateway in the CGI folder.
        self.site.add_file(self.site.root, "contact.html", read_example("contact.html"))
        self.site.add_file(self.site.cgi_bin, "thanks.htm", read_example("thanks.htm"))
        with urllib.request.urlopen(self.server.url("/contact.html"), timeout=30) as answer:
            form = answer.read().decode()
        self.assertIn('action="/cgi-bin/tovanel"', form)
        fields = dict(re.findall(r'<input type="hidden" name="([^"]+)" value="([^"]*)">', form))
        self.assertEqual(fields.get("Tovanel-Page"), "thanks.htm", form)
        fields.update({"name": "Ada", "sender": "ada@example.org", "comment": "From the sample form"})
        status, page = post(self.server.url("/cgi-bin/tovanel"), fields)
        self.assertEqual(status, 200, self.server.logs())
        self.assertTrue(page.startswith(read_example("thanks.htm").replace("\n", "\r\n").encode()), page[:300])
        self.assertNotIn(b"Error calling blat", page, self.outputs())
        messages = wait_for_mail(self.smtp, 1)
        self.assertEqual(len(messages), 1, self.outputs())
        self.assertEqual(messages[0]["rcpt_tos"], ["webmaster"])
        self.assertIn("comment = From the sample form ", messages[0]["data"].decode().splitlines())
        # The page's way back, followed from where the visitor is: the
        # gateway's address.
        back = re.search(rb'<a href="([^"]+)">Back to the form</a>', page)
        self.assertIsNotNone(back, page)
        back_url = urllib.parse.urljoin(self.server.url("/cgi-bin/tovanel"), back.group(1).decode())
        with urllib.request.urlopen(back_url, timeout=30) as answer:
            self.assertEqual(answer.read().decode(), form)


class Samples(unittest.TestCase):
    def test_each_keeps_a_phone_s_width_and_a_stylesheet_of_its_own(self):
        for name in ("contact.html", "contact-fetch.html", "thanks.htm"):
            text = read_example(name)
            head = text[:text.index("</head>")]
            self.assertIn('<meta name="viewport" content="width=device-width, initial-scale=1">', head, name)
            self.assertRegex(head, r"<style>[^<]*\bbody \{[^}]+\}[^<]*</style>", name)


class Lighttpd(WebServerCase, unittest.TestCase):
    server_class = web_servers.Lighttpd


class LighttpdDaemonLog(unittest.TestCase):
    """Started as Debian's init script starts it, lighttpd keeps the
    gateway's log lines only through server.breakagelog (docs/deployment.md)."""

    def test_the_not_mailed_line_reaches_the_breakage_log(self):
        # Nothing listens on this port: blat cannot connect and ends with 75.
        site = web_servers.Site(GATEWAY, BLAT, web_servers.settings_text(web_servers.free_port(), "webmaster"))
        self.addCleanup(shutil.rmtree, site.top, True)
        server = web_servers.LighttpdDaemon(site).start()
        self.addCleanup(server.stop)
        status, page = post(server.url("/cgi-bin/tovanel"), {"mailto": "webmaster", "subject": "Logged",
                                                            "name": "Lou"})
        self.assertEqual(status, 200, server.logs())
        self.assertIn(b"Error calling blat", page)
        self.assertEqual(len(site.messages()), 1)
        path = os.path.join(site.work, "breakage.log")
        line = "tovanel: %s: not mailed: blat ended with 75 (temporary failure) to webmaster" % os.path.join(
            site.spool, site.messages()[0])
        deadline = time.monotonic() + 10
        text = ""
        while time.monotonic() < deadline and line not in text:
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    text = f.read()
            time.sleep(0.05)
        self.assertIn(line, text, server.logs())


class ApacheEvent(WebServerCase, unittest.TestCase):
    server_class = web_servers.ApacheEvent


class ApachePrefork(WebServerCase, unittest.TestCase):
    server_class = web_servers.Apache


class NginxFcgiwrap(WebServerCase, unittest.TestCase):
    server_class = web_servers.NginxFcgiwrap


class PostfixRelay(unittest.TestCase):
    """blat hands each submission to Postfix on 127.0.0.1, which relays it to
    the smarthost (the test SMTP server) and keeps it queued while that is
    down, as on a web host that follows the deployment notes."""

    def setUp(self):
        if not web_servers.AS_ROOT:
            self.skipTest("Postfix's master runs only as root")
        if not os.path.exists(web_servers.POSTFIX):
            self.skipTest("no Postfix here; scripts/install-deps.sh installs it")
        self.smarthost = smtp_server.SmtpServer()
        self.addCleanup(lambda: self.smarthost.stop())
        self.relay = web_servers.PostfixRelay(self.smarthost.port)
        self.addCleanup(shutil.rmtree, self.relay.top, True)
        self.relay.start()
        self.addCleanup(self.relay.stop)
        settings = web_servers.settings_text(self.relay.port, "webmaster", local_domain="example.org")
        self.site = web_servers.Site(GATEWAY, BLAT, settings)
        self.addCleanup(shutil.rmtree, self.site.top, True)
        self.server = web_servers.Lighttpd(self.site).start()
        self.addCleanup(self.server.stop)

    def submit(self, name):
        status, page = post(self.server.url("/cgi-bin/tovanel"), {
            "mailto": "webmaster", "subject": "Through the relay", "name": name, "comment": "by " + name})
        self.assertEqual(status, 200, self.server.logs())
        # Postfix took it: the visitor sees success whether or not the
        # smarthost is up.
        self.assertIn(b"Your message has been sent to webmaster", page)
        self.assertNotIn(b"Error calling blat", page, self.relay.log_text())

    def check_relayed(self, message, name):
        self.assertEqual(message["rcpt_tos"], ["webmaster@example.org"])
        mail = email.message_from_bytes(message["data"], policy=email.policy.default)
        self.assertIn("by relay.tovanel.invalid (Postfix)", mail["Received"])
        self.assertIn("comment = by %s " % name, mail.get_content().splitlines())

    def wait_for_queue(self, ready, seconds=30):
        deadline = time.monotonic() + seconds
        while True:
            queued = self.relay.queued()
            if ready(queued) or time.monotonic() > deadline:
                return queued
            time.sleep(0.1)

    def test_relays_queues_while_the_smarthost_is_down_and_delivers_on_flush(self):
        self.submit("Ada")
        messages = wait_for_mail(self.smarthost, 1, 30)
        self.assertEqual(len(messages), 1, self.relay.log_text())
        self.check_relayed(messages[0], "Ada")

        self.smarthost.stop()
        self.submit("Bea")
        # Deferred after the failed try, not merely listed while it runs.
        queued = self.wait_for_queue(lambda q: len(q) == 1 and q[0]["queue_name"] == "deferred")
        self.assertEqual(len(queued), 1, self.relay.log_text())
        self.assertEqual(queued[0]["queue_name"], "deferred", queued)
        self.assertEqual([r["address"] for r in queued[0]["recipients"]], ["webmaster@example.org"])
        self.assertIn("Connection refused", queued[0]["recipients"][0].get("delay_reason", ""))

        # The test server takes a new free port each start: the relay is
        # told where its smarthost is now, then flushed.
        self.smarthost = smtp_server.SmtpServer()
        self.relay.relay_to(self.smarthost.port)
        self.relay.flush()
        messages = wait_for_mail(self.smarthost, 1, 30)
        self.assertEqual(len(messages), 1, self.relay.log_text())
        self.check_relayed(messages[0], "Bea")
        self.assertEqual(self.wait_for_queue(lambda q: not q), [])


if __name__ == "__main__":
    GATEWAY, BLAT = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
