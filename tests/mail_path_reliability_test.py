"""Runs the built gateway with the project's real mailer against a real SMTP
server on 127.0.0.1 (tests/smtp_server.py, on aiosmtpd) and checks the
whole path under a burst and under every way the server can fail: each
submission accepted arrives exactly once, nothing is reported as sent that
the server did not take, and the record stays whole whatever the server did.

Usage: mail_path_reliability_test.py GATEWAY BLAT [unittest options]
"""

import email
import email.policy
import os
import shutil
import socket
import tempfile

import gateway_harness as gp
import reliability_program_test as rp
import settings_file
from gateway_harness import FAILURE_LINE, HEADER
from smtp_server import SmtpServer


def closed_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class MailPathTest(gp.FreshStartTest):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tovanel-mailpath-")
        self.temp = os.path.join(self.root, "temp")
        self.work = os.path.join(self.root, "work")
        self.pages = os.path.join(self.root, "pages")
        for d in (self.temp, self.work, self.pages):
            os.mkdir(d)
        shutil.copy(gp.BLAT, os.path.join(self.work, "blat"))
        self.settings = os.path.join(self.root, "settings.reg")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def start_server(self, *options):
        server = SmtpServer(*options)
        self.addCleanup(server.stop)
        return server

    def use_server(self, port, timeout="20"):
        settings_file.write(self.settings, {
            settings_file.MAILER_KEY: {"SMTP server": "127.0.0.1:%d" % port, "Sender": "forms@example.org",
                                       "Local domain": "example.org", "Timeout": timeout},
            settings_file.GATEWAY_KEY: {"Allowed recipients": "webmaster"},
        })

    def env(self):
        return {"PATH": "/usr/bin:/bin", "TZ": "UTC", "TEMP": self.temp, "TOVANEL_SETTINGS": self.settings}

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def message_files(self):
        return sorted(n for n in os.listdir(self.temp) if n.startswith("Tovanel"))


class Burst(MailPathTest):
    COUNT = 300

    def test_every_submission_of_a_burst_arrives_exactly_once(self):
        server = self.start_server()
        self.use_server(server.port, timeout="120")
        markers = ["m%04d-%s" % (i, os.urandom(4).hex()) for i in range(self.COUNT)]
        statuses = rp.run_burst(self, self.work, self.env(), [rp.burst_body(i, m) for i, m in enumerate(markers)],
                                self.pages)
        self.assertEqual(statuses, [0] * self.COUNT)
        files = rp.files_by_marker(self, self.temp, markers)

        arrived = {}
        for record in server.messages():
            self.assertEqual(record["rcpt_tos"], ["webmaster@example.org"])
            mail = email.message_from_bytes(record["data"], policy=email.policy.compat32)
            body = mail.get_payload(decode=True)
            holds = [m for m in markers if m.encode() in body]
            self.assertEqual(len(holds), 1, body[:200])
            self.assertNotIn(holds[0], arrived, "a submission arrived twice")
            arrived[holds[0]] = (mail, body)
        self.assertEqual(len(arrived), self.COUNT, "every submission arrived")

        for i, marker in enumerate(markers):
            with self.subTest(i=i):
                page = self.read(os.path.join(self.pages, "page%d" % i))
                self.assertEqual(page, HEADER + gp.builtin_page(b"Visitor%d" % i, b"webmaster"), "no failure line")
                mail, body = arrived[marker]
                self.assertEqual(body, files[marker][1], "the mail is the message file")
                self.assertEqual(mail["Subject"], "Burst %d" % i)


class ServerFaults(MailPathTest):
    BODY = b"mailto=webmaster&subject=Order+42&name=Bob&comment=Two+of+each"
    RECORD = b"mailto = webmaster \r\nsubject = Order 42 \r\nname = Bob \r\ncomment = Two of each \r\n"

    def submit(self):
        completed = gp.subprocess.run([gp.GATEWAY], cwd=self.work, env=dict(self.env(), **rp.post(self.BODY)),
                                      input=self.BODY, capture_output=True, timeout=120)
        self.assertEqual(completed.returncode, 0)
        names = self.message_files()
        self.assertEqual(len(names), 1, names)
        text = self.read(os.path.join(self.temp, names[0]))
        self.assertEqual(text[gp.SENT_LINE.match(text).end():], self.RECORD, "the record stays whole")
        return completed.stdout

    def test_every_failure_of_the_server_shows_as_the_failure_line_and_nothing_as_sent(self):
        cases = [
            ("server down", None, b"cannot connect"),
            ("MAIL refused for now", ["--fail", "mail=451"], b"MAIL FROM refused for now: 451"),
            ("MAIL refused", ["--fail", "mail=550"], b"MAIL FROM refused: 550"),
            ("RCPT refused for now", ["--fail", "rcpt=450"], b"RCPT TO refused for now: 450"),
            ("RCPT refused", ["--fail", "rcpt=550"], b"RCPT TO refused: 550"),
            ("end of data refused for now", ["--fail", "data=451"], b"end of data refused for now: 451"),
            ("end of data refused", ["--fail", "data=554"], b"end of data refused: 554"),
            ("silent", ["--silent"], b"timed out"),
            ("line dropped after the data", ["--drop-after-data"], b"outcome unknown"),
        ]
        for label, options, report in cases:
            with self.subTest(label):
                self.fresh()
                server = self.start_server(*options) if options is not None else None
                self.use_server(server.port if server else closed_port(), timeout="3")
                page = self.submit()
                self.assertEqual(page, HEADER + gp.builtin_page(b"Bob", b"webmaster") + FAILURE_LINE)
                self.assertIn(report, self.read(os.path.join(self.temp, "tovanel.output")))
                if server:
                    self.assertEqual(server.messages(), [], "nothing was accepted")

    def test_a_server_that_comes_back_takes_the_next_submission(self):
        port = closed_port()
        self.use_server(port, timeout="3")
        self.assertTrue(self.submit().endswith(FAILURE_LINE))
        server = self.start_server()
        self.use_server(server.port)
        for name in self.message_files():
            os.remove(os.path.join(self.temp, name))
        self.assertEqual(self.submit(), HEADER + gp.builtin_page(b"Bob", b"webmaster"))
        self.assertEqual(len(server.messages()), 1)


class ComposedMail(MailPathTest):
    def test_what_the_form_sends_arrives_within_the_line_limits_and_as_one_header_each(self):
        long_value = "w" * 3000
        subject = "Hi%0D%0ABcc%3A+x%40y.org+" + "+".join(["word"] * 80)
        query = "mailto=webmaster&subject=%s&name=Bob&comment=%s&na%%0Ame=x" % (subject, long_value)
        server = self.start_server()
        self.use_server(server.port)
        completed = gp.subprocess.run([gp.GATEWAY], cwd=self.work, capture_output=True, timeout=120,
                                      env=dict(self.env(), REQUEST_METHOD="GET", QUERY_STRING=query))
        self.assertEqual(completed.stdout, HEADER + gp.builtin_page(b"Bob", b"webmaster"))
        (record,) = server.messages()
        self.assertEqual(record["rcpt_tos"], ["webmaster@example.org"], "no recipient added")
        data = record["data"]
        for line in data.split(b"\r\n"):
            self.assertLessEqual(len(line), 998)
            self.assertNotIn(b"\r", line)
            self.assertNotIn(b"\n", line)
        headers = data.split(b"\r\n\r\n", 1)[0].split(b"\r\n")
        names = [h.split(b":", 1)[0] for h in headers if not h.startswith((b" ", b"\t"))]
        self.assertEqual(names, [b"Date", b"From", b"To", b"Subject", b"Message-ID", b"MIME-Version",
                                 b"Content-Type", b"Content-Transfer-Encoding"])
        mail = email.message_from_bytes(data, policy=email.policy.compat32)
        self.assertEqual(mail["Content-Transfer-Encoding"], "quoted-printable")
        (name,) = self.message_files()
        self.assertEqual(mail.get_payload(decode=True), self.read(os.path.join(self.temp, name)))


if __name__ == "__main__":
    gp.main("GATEWAY", "BLAT")
