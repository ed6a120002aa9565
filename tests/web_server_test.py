"""The gateway behind each real web server (lighttpd, Apache with mod_cgi,
nginx with fcgiwrap), mailing with the project's blat through a real SMTP
server on 127.0.0.1: a GET and a POST submission, and a POST whose body is
far larger than the gateway takes.

Usage: web_server_test.py GATEWAY BLAT [unittest options]
"""

import email
import email.policy
import os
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


def wait_for_mail(smtp, count, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        messages = smtp.messages()
        if len(messages) >= count:
            return messages
        time.sleep(0.05)
    return smtp.messages()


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
        return open(path).read() if os.path.exists(path) else "no tovanel.output"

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


class Lighttpd(WebServerCase, unittest.TestCase):
    server_class = web_servers.Lighttpd


class Apache(WebServerCase, unittest.TestCase):
    server_class = web_servers.Apache


class NginxFcgiwrap(WebServerCase, unittest.TestCase):
    server_class = web_servers.NginxFcgiwrap


if __name__ == "__main__":
    GATEWAY, BLAT = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
