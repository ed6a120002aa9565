"""tovanel-admin erase against a spool that the built gateway made: it finds
the submissions that hold exactly the address asked for, not look-alikes,
removes them with their files and state lines only with --yes, and names
the address only by a keyed hash with the rate file's salt.

Usage: admin_erase_test.py ADMIN GATEWAY BLAT [unittest options]
"""

import hashlib
import hmac
import os
import re
import stat
import sys
import unittest
from urllib.parse import urlencode

import admin_test
from admin_test import AdminTest, closed_port
from uploads_test import MULTIPART, file_part, multipart, text_part

ADDRESS = "b@example.org"
# (label, field, value, holds the address)
HOLDERS = [
    ("the visitor's address", "sender", "b@example.org", True),
    ("another case, in a sentence", "comment", "Write to B@Example.ORG.", True),
    ("in angle brackets", "comment", "Bea <b@example.org>, thanks", True),
    ("on a later line of a value", "comment", "Hello\r\nreach me at b@example.org\r\nBea", True),
    ("a longer local part", "sender", "bob@example.org", False),
    ("a local-part character before it", "comment", "x.b@example.org", False),
    ("a longer domain", "email", "b@example.org.uk", False),
    ("a domain character after it", "email", "b@example.org-mail.net", False),
    ("another address", "email", "c@example.org", False),
]
ERASED_LINE = re.compile(rb"tovanel-admin: erase: (\d+) submissions (?:hold|held) the address of keyed hash "
                         rb"([0-9a-f]{8}): (none removed \(--yes removes them\)|\d+ removed)\n")


class Erase(AdminTest):
    def make_spool(self):
        self.use_server(closed_port(), {"Keep line breaks": "yes", "Max upload bytes": "100000"})
        holders = []
        for label, field, value, holds in HOLDERS:
            before = set(self.messages())
            self.submit(urlencode([("mailto", "webmaster"), ("subject", label), (field, value)]).encode())
            (name,) = set(self.messages()) - before
            if holds:
                holders.append(name)
        before = set(self.messages())
        self.submit(multipart([text_part("mailto", "webmaster"), text_part("email", ADDRESS),
                               file_part("cv", "cv.pdf", b"%PDF-1")]), MULTIPART)
        (with_files,) = set(self.messages()) - before
        holders.append(with_files)
        self.assertTrue(os.path.isdir(os.path.join(self.spool, with_files[:-4] + ".files")))
        return sorted(holders), with_files

    def salt(self):
        with open(os.path.join(self.spool, "tovanel.rate"), "rb") as f:
            image = f.read()
        self.assertEqual((len(image), image[:8]), (16416, b"TOVRATE1"))
        return image[16:32]

    def erase(self, *args):
        done = self.admin("erase", *args)
        self.assertEqual(done.returncode, 0, done.stderr)
        line = ERASED_LINE.fullmatch(done.stderr)
        self.assertIsNotNone(line, done.stderr)
        self.assertNotIn(b"example.org", done.stdout + done.stderr, "the address is never shown")
        listed = sorted(re.findall(rb"Tovanel\S+\.txt", done.stdout))
        return [n.decode() for n in listed], int(line.group(1)), line.group(2).decode(), line.group(3)

    def test_only_the_holders_go_and_only_with_yes(self):
        holders, with_files = self.make_spool()
        self.assertFalse(os.path.exists(os.path.join(self.spool, "tovanel.rate")))
        before = sorted(os.listdir(self.spool))
        listed, count, hash_shown, outcome = self.erase("B@EXAMPLE.org")
        self.assertEqual((listed, count, outcome), (holders, len(holders), b"none removed (--yes removes them)"))
        rate = os.stat(os.path.join(self.spool, "tovanel.rate"))
        self.assertEqual((rate.st_uid, stat.S_IMODE(rate.st_mode)), (self.owner, 0o600),
                         "the rate file, made by erase, is the spool owner's and private")
        self.assertEqual(sorted(os.listdir(self.spool)), sorted(before + ["tovanel.rate"]), "nothing removed")
        want = hmac.new(self.salt(), ADDRESS.encode(), hashlib.sha256).hexdigest()[:8]
        self.assertEqual(hash_shown, want)

        listed, count, again, outcome = self.erase(ADDRESS, "--yes")
        self.assertEqual((listed, count, again, outcome), (holders, len(holders), want, b"%d removed" % len(holders)))
        left = set(os.listdir(self.spool))
        self.assertEqual(left & set(holders), set())
        self.assertNotIn(with_files[:-4] + ".files", left)
        self.assertEqual(len(self.messages()), len(HOLDERS) + 1 - len(holders))
        self.assertEqual(sorted(line[1].decode() for line in self.states()), self.messages())
        for name in self.messages():
            with open(os.path.join(self.spool, name), "rb") as f:
                self.assertNotRegex(f.read().lower(), rb"(^|[^a-z0-9.])b@example\.org($|[^a-z0-9.-])")

        self.assertEqual(self.erase(ADDRESS, "--yes")[1], 0)

    def test_the_rate_files_own_salt_keys_the_hash(self):
        self.use_server(closed_port(), {"Submissions per minute": "100"})
        self.submit(urlencode([("mailto", "webmaster"), ("sender", ADDRESS)]).encode())
        salt = self.salt()
        _, count, shown, _ = self.erase(ADDRESS)
        self.assertEqual((count, shown), (1, hmac.new(salt, ADDRESS.encode(), hashlib.sha256).hexdigest()[:8]))
        self.assertEqual(self.salt(), salt, "the gateway's salt stays")

    def test_what_is_no_address_is_refused(self):
        self.make_spool()
        for args in (["erase"], ["erase", "b example.org"], ["erase", "example.org"], ["erase", "-b@example.org"],
                     ["erase", "a@b", "c@d"], ["list", "--yes"]):
            with self.subTest(args):
                done = self.admin(*args)
                self.assertEqual(done.returncode, 64, done.stderr)
        self.assertEqual(len(self.messages()), len(HOLDERS) + 1)

    def test_a_spool_open_to_others_is_refused(self):
        self.make_spool()
        os.chmod(self.spool, 0o733)
        done = self.admin("erase", ADDRESS, "--yes")
        self.assertEqual(done.returncode, 77, done.stderr)
        self.assertEqual(len(self.messages()), len(HOLDERS) + 1)


if __name__ == "__main__":
    admin_test.ADMIN, admin_test.GATEWAY, admin_test.BLAT = (os.path.abspath(a) for a in sys.argv[1:4])
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)
