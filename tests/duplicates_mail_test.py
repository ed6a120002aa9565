"""A double click, the whole way: two copies of one form sent at once reach
the built gateway, which runs the real blat against a real SMTP server on
127.0.0.1 (smtp_server.py); one mail arrives, and both visitors see the
thank-you page.

Usage: /usr/bin/python3 duplicates_mail_test.py GATEWAY BLAT [unittest options]
"""

import os
import subprocess

import gateway_harness as gp
import mail_path_reliability_test as mp
import settings_file
from gateway_harness import HEADER

BODY = b"mailto=webmaster&subject=Order&name=Ann&comment=Two+of+each"


class DoubleClick(mp.MailPathTest):
    def use_window(self, port):
        settings_file.write(self.settings, {
            settings_file.MAILER_KEY: {"SMTP server": "127.0.0.1:%d" % port, "Sender": "forms@example.org",
                                       "Local domain": "example.org", "Timeout": "20"},
            settings_file.GATEWAY_KEY: {"Allowed recipients": "webmaster", "Duplicate window": "60"},
        })

    def test_copies_sent_at_once_make_one_mail(self):
        for copies in (2, 6):
            with self.subTest(copies=copies):
                self.fresh()
                server = self.start_server()
                self.use_window(server.port)
                env = dict(self.env(), REQUEST_METHOD="POST", CONTENT_TYPE="application/x-www-form-urlencoded",
                           CONTENT_LENGTH=str(len(BODY)), REMOTE_ADDR="192.0.2.7")
                runs = [subprocess.Popen([gp.GATEWAY], cwd=self.work, env=env, stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE) for _ in range(copies)]
                answers = [run.communicate(BODY, timeout=120) for run in runs]
                for out, _ in answers:
                    self.assertEqual(out, HEADER + gp.builtin_page(b"Ann", b"webmaster"))
                logs = b"".join(err for _, err in answers)
                self.assertEqual(logs.count(b": not mailed: duplicate of Tovanel"), copies - 1, logs)
                self.assertEqual(len(server.messages()), 1)
                records = [n for n in self.message_files() if n.endswith(".txt")]
                self.assertEqual(len(records), copies, "every copy is recorded")
                with open(os.path.join(self.temp, "tovanel.state"), "rb") as f:
                    states = sorted(line.split(b"\t")[2] for line in f.read().splitlines())
                self.assertEqual(states, [b"duplicate"] * (copies - 1) + [b"mailed"])


if __name__ == "__main__":
    gp.main("GATEWAY", "BLAT")
