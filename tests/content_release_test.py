"""A submission that the content rules held, released: the built gateway
holds it (recorded, answered as mailed, state held), and tovanel-admin
release mails it through the real blat to the real SMTP server of the tests
on 127.0.0.1 (smtp_server.py), files and all; a duplicate of a mailed one
stays unmailed whatever is released.

Run as root, as CI runs, the spool and the gateway are the web server's
user's (www-data), as in admin_test.py.

Usage: content_release_test.py ADMIN GATEWAY BLAT [unittest options]
"""

import email
import email.policy
import os
import sys
import unittest
from urllib.parse import urlencode

import admin_test
from admin_test import AdminTest
from uploads_test import MULTIPART, file_part, multipart, text_part

BODY = multipart([text_part("mailto", "webmaster"), text_part("subject", "Offer"), text_part("name", "Ann"),
                  text_part("comment", "see http://a.example and http://b.example"),
                  file_part("upload", "notes.txt", b"the notes")])


class Release(AdminTest):
    def test_a_held_submission_is_mailed_by_release_once(self):
        server = self.start_server()
        self.use_server(server.port, {"Max links": "1"})
        done = self.submit(BODY, MULTIPART)
        self.assertIn(b"not mailed: held: bot checks failed: more links than Max links", done.stderr)
        self.assertEqual(server.messages(), [], "held, not mailed")
        (name,) = self.messages()
        self.assertEqual(self.states()[-1][1:4], [name.encode(), b"held", b"links"])

        released = self.admin("release", name)
        self.assertEqual(released.returncode, 0, released.stdout + released.stderr)
        (record,) = server.messages()
        mail = email.message_from_bytes(record["data"], policy=email.policy.default)
        self.assertEqual(mail["Subject"], "Offer")
        self.assertEqual([(a.get_filename(), a.get_payload(decode=True)) for a in mail.iter_attachments()],
                         [("notes.txt", b"the notes")])
        self.assertEqual(self.states()[-1][1:4], [name.encode(), b"mailed", b"released"])
        self.assertNotEqual(self.admin("release", name).returncode, 0, "it is held no more")
        self.assertEqual(len(server.messages()), 1)

    def test_a_duplicate_is_not_held_and_release_does_not_mail_it(self):
        server = self.start_server()
        self.use_server(server.port, {"Duplicate window": "60"})
        body = urlencode([("mailto", "webmaster"), ("subject", "Hello"), ("name", "Ann")]).encode()
        self.submit(body, REMOTE_ADDR="192.0.2.7")
        self.submit(body, REMOTE_ADDR="192.0.2.7")
        first, second = self.states()
        self.assertEqual((first[2:4], second[2:4]), ([b"mailed", b"sent"], [b"duplicate", first[1]]))
        self.assertNotEqual(self.admin("release", second[1].decode()).returncode, 0)
        self.assertEqual(len(server.messages()), 1)


if __name__ == "__main__":
    admin_test.ADMIN, admin_test.GATEWAY, admin_test.BLAT = (os.path.abspath(a) for a in sys.argv[1:4])
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)
