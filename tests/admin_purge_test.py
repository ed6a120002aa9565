"""tovanel-admin purge against spools that the built gateway made, their
files aged by the test: what is older than "Keep days" goes with its files
folder and its state lines, what waits (not mailed) stays until twice that,
the gateway's own files stay whatever their age, no planted link leads it
outside the spool, and no state line that the gateway appends meanwhile is
lost.

Run as root, as CI runs, the spool is the web server's user's and purge
must switch to it.

Usage: admin_purge_test.py ADMIN GATEWAY BLAT [unittest options]
"""

import os
import subprocess
import sys
import threading
import time
import unittest
from urllib.parse import urlencode

import admin_test
from admin_test import AdminTest, closed_port
from uploads_test import MULTIPART, file_part, multipart, text_part

DAY = 86400


def form(subject):
    return urlencode([("mailto", "webmaster"), ("subject", subject)]).encode()


class Purge(AdminTest):
    def fresh(self):
        self.doCleanups()
        self.setUp()

    def age(self, name, days):
        path = os.path.join(self.spool, name)
        then = time.time() - days * DAY
        os.utime(path, (then, then), follow_symlinks=False)

    def plant(self, name, data=b""):
        path = os.path.join(self.spool, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chown(path, self.owner, self.group)
        return path

    def names(self):
        return sorted(os.listdir(self.spool))

    def submitted(self, body, content_type="application/x-www-form-urlencoded"):
        before = set(self.messages())
        self.submit(body, content_type)
        (name,) = set(self.messages()) - before
        return name

    def spool_of_every_kind(self, keep_days="30"):
        """Submissions of each state and age, and the gateway's own files, old."""
        settings = {"Keep days": keep_days, "Submissions per minute": "100"}
        self.use_server(closed_port(), settings)
        made = {
            "old pending": self.submitted(form("old pending")),
            "older pending": self.submitted(form("older pending")),
        }
        server = self.start_server()
        self.use_server(server.port, settings)
        made["old mailed"] = self.submitted(form("old mailed"))
        made["recent mailed"] = self.submitted(form("recent mailed"))
        made["old with files"] = self.submitted(
            multipart([text_part("mailto", "webmaster"), file_part("a", "report.pdf", b"%PDF-1")]), MULTIPART)
        for label, days in (("old pending", 40), ("older pending", 75), ("old mailed", 31), ("recent mailed", 29),
                            ("old with files", 40)):
            self.age(made[label], days)
        folder = made["old with files"][:-4] + ".files"
        self.assertTrue(os.path.isdir(os.path.join(self.spool, folder)))
        self.age(os.path.join(folder, "report.pdf"), 40)
        self.age(folder, 40)
        self.plant("Tovanel0101125-080000.files")
        os.remove(os.path.join(self.spool, "Tovanel0101125-080000.files"))
        os.mkdir(os.path.join(self.spool, "Tovanel0101125-080000.files"))
        self.age("Tovanel0101125-080000.files", 90)
        for name in ("tovanel.key", "tovanel.used", "other-notes.txt", "Tovanel-notes.txt"):
            self.plant(name, b"kept")
        for name in ("tovanel.key", "tovanel.used", "tovanel.rate", "tovanel.state", "tovanel.output",
                     "other-notes.txt", "Tovanel-notes.txt"):
            self.age(name, 400)
        return made

    def test_only_what_is_old_goes_and_pending_waits_twice_as_long(self):
        made = self.spool_of_every_kind()
        before = self.names()
        dry = self.admin("purge", "--dry-run")
        self.assertEqual(dry.returncode, 0, dry.stderr)
        self.assertEqual(self.names(), before, "a dry run removes nothing")
        self.assertIn(b"would remove " + made["old mailed"].encode() + b" (mailed)", dry.stdout)

        done = self.admin("purge")
        self.assertEqual(done.returncode, 0, done.stderr)
        gone = [made["old mailed"], made["older pending"], made["old with files"],
                made["old with files"][:-4] + ".files", "Tovanel0101125-080000.files", "tovanel.output"]
        self.assertEqual(self.names(), sorted(set(before) - set(gone)))
        self.assertIn(b"purge: removed 3 submissions older than 30 days and 1 folders without their record, "
                      b"3 state lines; kept 1 not mailed or held until 60 days", done.stdout)
        self.assertEqual(sorted(line[1].decode() for line in self.states()),
                         sorted([made["old pending"], made["recent mailed"]]))
        state = os.stat(os.path.join(self.spool, "tovanel.state"))
        self.assertEqual((state.st_uid, state.st_mode & 0o777), (self.owner, 0o600),
                         "the new state file is the spool owner's, as the gateway makes it")

        at_once = self.admin("purge", "--include-pending")
        self.assertEqual(at_once.returncode, 0, at_once.stderr)
        self.assertNotIn(made["old pending"], self.names())
        self.assertIn(made["recent mailed"], self.names())
        self.assertEqual([line[1].decode() for line in self.states()], [made["recent mailed"]])
        for name in ("tovanel.key", "tovanel.used", "tovanel.rate", "tovanel.state", "other-notes.txt",
                     "Tovanel-notes.txt"):
            self.assertIn(name, self.names())

    def test_keep_days_and_older_than(self):
        cases = [
            ("0 keeps every submission", "0", [], 0, b"\"Keep days\" is 0: every submission is kept", 0),
            ("unusable removes nothing", "thirty", [], 78, b"nothing removed: \"Keep days\" cannot be used", 0),
            ("--older-than over an unusable setting", "thirty", ["--older-than", "35"], 0, b"removed 2", 2),
            ("--older-than over the setting", "30", ["--older-than", "50"], 0, b"removed 0 submissions", 0),
            ("unset is 30 days", None, [], 0, b"removed 3", 3),
        ]
        for label, keep, args, status, said, removed in cases:
            with self.subTest(label):
                self.fresh()
                made = self.spool_of_every_kind(keep)
                done = self.admin("purge", *args)
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                self.assertIn(said, done.stdout + done.stderr)
                self.assertEqual(len(set(made.values()) - set(self.messages())), removed)

    def test_a_planted_link_leads_nowhere(self):
        self.use_server(closed_port())
        outside = os.path.join(self.root, "outside")
        os.mkdir(outside)
        with open(os.path.join(outside, "keep.txt"), "wb") as f:
            f.write(b"not the spool's")
        self.plant("Tovanel0101125-101500.txt", b"Sent: old\r\nmailto = webmaster \r\n")
        os.symlink(outside, os.path.join(self.spool, "Tovanel0101125-101500.files"))
        os.symlink(outside, os.path.join(self.spool, "Tovanel0101125-101501.files"))
        os.symlink(os.path.join(outside, "keep.txt"), os.path.join(self.spool, "Tovanel0101125-101502.txt"))
        for name in ("Tovanel0101125-101500.txt", "Tovanel0101125-101500.files", "Tovanel0101125-101501.files",
                     "Tovanel0101125-101502.txt"):
            self.age(name, 100)
        done = self.admin("purge")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(os.listdir(outside), ["keep.txt"])
        with open(os.path.join(outside, "keep.txt"), "rb") as f:
            self.assertEqual(f.read(), b"not the spool's")
        self.assertEqual(self.names(), ["Tovanel0101125-101502.txt"], "a link is removed as a link or left")

    def test_a_spool_open_to_others_is_refused(self):
        self.spool_of_every_kind()
        before = self.names()
        os.chmod(self.spool, 0o770)
        done = self.admin("purge")
        self.assertEqual(done.returncode, 77, done.stderr)
        self.assertIn(b"writable by group or others", done.stderr)
        self.assertEqual(self.names(), before)

    def test_no_state_line_is_lost_to_a_concurrent_purge(self):
        self.use_server(closed_port(), {"Keep days": "30"})
        self.submit(form("first"))
        state = os.path.join(self.spool, "tovanel.state")

        def ghost(n):
            return b"2026-01-01T00:00:00+0000\tTovanel0101126-%06d.txt\tmailed\tsent\trecipients=1\tfiles=0\n" % n

        # Lines of records that are gone: every purge has some to drop, so
        # that each rewrites the file while submissions append to it.
        with open(state, "ab") as f:
            f.write(b"".join(ghost(n) for n in range(5000)))
        stop = threading.Event()
        purged = []

        def keep_adding_ghosts():
            n = 5000
            while not stop.is_set():
                with open(state, "ab") as f:
                    f.write(ghost(n))
                n += 1
                time.sleep(0.002)

        def keep_purging():
            while not stop.is_set():
                purged.append(self.admin("purge", "--older-than", "1"))

        workers = [threading.Thread(target=keep_adding_ghosts), threading.Thread(target=keep_purging)]
        for worker in workers:
            worker.start()
        env = {"PATH": "/usr/bin:/bin", "TZ": "UTC", "TEMP": self.spool, "TOVANEL_SETTINGS": self.settings,
               "REQUEST_METHOD": "POST", "CONTENT_TYPE": "application/x-www-form-urlencoded"}
        submitters = []
        try:
            for n in range(200):
                body = form("burst %d" % n)
                path = os.path.join(self.root, "body-%d" % n)
                with open(path, "wb") as f:
                    f.write(body)
                with open(path, "rb") as stdin:
                    submitters.append(subprocess.Popen([admin_test.GATEWAY], cwd=self.cgi,
                                                       env=dict(env, CONTENT_LENGTH=str(len(body))), stdin=stdin,
                                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                                       preexec_fn=self.become_owner))
                time.sleep(0.003)
            logs = [p.communicate(timeout=120)[1] for p in submitters]
        finally:
            stop.set()
            for worker in workers:
                worker.join()
        self.assertGreater(len(purged), 1)
        for done in purged:
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual([log for log in logs if b"state not kept" in log], [])
        last = self.admin("purge", "--older-than", "1")
        self.assertEqual(last.returncode, 0, last.stderr)
        named = sorted(line[1].decode() for line in self.states())
        self.assertEqual(named, self.messages(), "one state line for each record, and no other")

if __name__ == "__main__":
    admin_test.ADMIN, admin_test.GATEWAY, admin_test.BLAT = (os.path.abspath(a) for a in sys.argv[1:4])
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)
