"""tovanel-admin's side of the bot shield against spools that the built
gateway made, through the real blat to the test SMTP server on 127.0.0.1:
release of held submissions, the held report, rotate-key, and what check
says of the key and of the held.

Usage: bot_shield_admin_test.py ADMIN GATEWAY BLAT [unittest options]
"""

import json
import os
import subprocess
import sys
import unittest

import admin_test
import altcha_solver as solver
from admin_test import AdminTest

VISITOR = "Zoë <b>visitor</b> text"


class Shield(AdminTest):
    def use_shield(self, port, **gateway):
        values = {"Proof of work": "on", "Proof of work cost": "1", "Held report to": "webmaster"}
        values.update(gateway)
        self.use_server(port, values)

    def challenge(self):
        env = {"PATH": "/usr/bin:/bin", "TZ": "UTC", "TEMP": self.spool, "TOVANEL_SETTINGS": self.settings,
               "REQUEST_METHOD": "GET", "QUERY_STRING": "Tovanel-Challenge"}
        done = subprocess.run([admin_test.GATEWAY], cwd=self.cgi, env=env, capture_output=True, timeout=60,
                              preexec_fn=self.become_owner)
        return json.loads(done.stdout.partition(b"\r\n\r\n")[2])

    def submit_form(self, proof=None):
        pairs = [("mailto", "webmaster"), ("subject", VISITOR), ("name", VISITOR)]
        if proof:
            pairs.append(("altcha", proof))
        before = set(self.messages())
        self.submit("&".join("%s=%s" % (k, v.replace("+", "%2B").replace("=", "%3D").replace("&", "%26"))
                             for k, v in pairs).encode())
        (name,) = set(self.messages()) - before
        return name

    def test_release_mails_a_held_submission_once_and_records_it(self):
        server = self.start_server()
        self.use_shield(server.port)
        held = self.submit_form()
        mailed = self.submit_form(solver.solved(self.challenge()))
        self.assertEqual(len(server.messages()), 1, "only the solved one")
        self.assertEqual([(s[1].decode(), s[2], s[3]) for s in self.states()],
                         [(held, b"held", b"pow-missing"), (mailed, b"mailed", b"sent")])
        listed = self.admin("list", "--state", "held", "--since", "yesterday")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertEqual([line.split(b"  ")[1] for line in listed.stdout.splitlines()], [held.encode()])

        done = self.admin("release", held)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn(held.encode() + b': mailed to "webmaster"', done.stdout)
        first, released = server.messages()
        self.assertEqual(released["rcpt_tos"], first["rcpt_tos"])
        self.assertEqual(self.states()[-1][1:4], [held.encode(), b"mailed", b"released"])

        again = self.admin("release", held, mailed)
        self.assertEqual(again.returncode, 65)
        self.assertIn(held.encode() + b": not released: its state is mailed\n", again.stdout)
        self.assertIn(mailed.encode() + b": not released: its state is mailed\n", again.stdout)
        self.assertEqual(len(server.messages()), 2, "nothing mailed twice")
        self.assertEqual(self.admin("release").returncode, 64)
        self.assertEqual(self.admin("release", "--pending").returncode, 64)

    def test_the_held_report_names_files_and_codes_and_no_visitor_text(self):
        server = self.start_server()
        self.use_shield(server.port, **{"Minimum fill seconds": "600"})
        done = self.admin("held-report")
        self.assertEqual((done.returncode, done.stdout, server.messages()), (0, b"", []), "nothing held, no mail")
        missing = self.submit_form()
        fast = self.submit_form(solver.solved(self.challenge()))
        self.submit_form("garbage")
        done = self.admin("held-report")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        (report,) = server.messages()
        self.assertEqual(report["rcpt_tos"], ["webmaster@example.org"])
        data = report["data"].decode()
        self.assertIn("Subject: Tovanel: 3 submissions held since", data)
        for line in ("pow-missing: 1", "too-fast: 1", "pow-malformed: 1"):
            self.assertIn(line, data)
        self.assertIn(missing + "  pow-missing", data)
        self.assertIn(fast + "  too-fast", data)
        for text in ("visitor", "Zo", "garbage"):
            self.assertNotIn(text, data)

        self.use_shield(server.port, **{"Held report to": None})
        self.assertEqual(self.admin("held-report").returncode, 0)
        self.assertEqual(len(server.messages()), 1, "no report without Held report to")

    def test_rotate_key_fails_every_challenge_issued_before(self):
        server = self.start_server()
        self.use_shield(server.port)
        old = self.challenge()
        key = os.path.join(self.spool, "tovanel.key")
        with open(key) as f:
            before = f.read()
        done = self.admin("rotate-key")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        with open(key) as f:
            after = f.read()
        self.assertRegex(after, "^[0-9a-f]{64}\n$")
        self.assertNotEqual(after, before)
        self.assertNotIn(after.strip().encode(), done.stdout + done.stderr, "the key is never shown")
        self.assertEqual(os.stat(key).st_uid, self.owner)
        name = self.submit_form(solver.solved(old))
        self.assertEqual(self.states()[-1][1:4], [name.encode(), b"held", b"pow-forged"])
        self.submit_form(solver.solved(self.challenge()))
        self.assertEqual(self.states()[-1][2], b"mailed")

    def test_check_reports_an_unusable_key_and_the_held(self):
        server = self.start_server()
        self.use_shield(server.port)
        done = self.admin("check")
        self.assertIn(b"Proof of work: note: on; no key yet", done.stdout)
        self.assertIn(b"held: note: 0 submissions held in the last 7 days\n", done.stdout)
        self.submit_form()
        self.submit_form()
        key = os.path.join(self.spool, "tovanel.key")
        with open(key, "w") as f:
            f.write("not a key\n")
        os.chown(key, self.owner, self.group)
        os.chmod(key, 0o600)
        done = self.admin("check")
        self.assertEqual(done.returncode, 78, done.stdout)
        self.assertIn(b"Proof of work: error: on, but the key cannot be used: key file ", done.stdout)
        self.assertIn(b"does not hold 64 hex digits", done.stdout)
        self.assertIn(b"held: note: 2 submissions held in the last 7 days (tovanel-admin list --state held)",
                      done.stdout)
        self.use_shield(server.port, **{"Proof of work": "off"})
        self.assertNotIn(b"Proof of work: error", self.admin("check").stdout, "a key that is not used is no error")


if __name__ == "__main__":
    admin_test.ADMIN, admin_test.GATEWAY, admin_test.BLAT = (os.path.abspath(a) for a in sys.argv[1:4])
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)
