"""Uploads scanned by the real clamd (clamd_daemon.py): a file that matches
the test's own signature is removed and its submission held, a clean file
passes, `tovanel-admin release` mails the held submission without the
removed file, a file over clamd's StreamMaxLength is too large to scan, and
`tovanel-admin check` compares StreamMaxLength with Max upload bytes. The
gateway runs as the spool's owner (www-data under root), with the real blat
and the test SMTP server.

Usage: virus_scan_test.py TOVANEL_ADMIN GATEWAY BLAT [unittest options]
"""

import email
import email.policy
import os
import sys
import unittest

import admin_test
import gateway_harness as gp
from admin_test import AdminTest
from clamd_daemon import MARKER, SIGNATURE, Clamd
from uploads_test import MULTIPART, file_part, multipart, text_part

CLEAN = b"%PDF-1.7\n" + bytes(range(256)) * 600
INFECTED = b"Dear staff,\nplease find the invoice.\n" + MARKER + b"\n"
NOT_STORED_NOTICE = b"<P>A file could not be stored and was not sent.</P>"


class VirusScan(AdminTest):
    def setUp(self):
        super().setUp()
        folder = os.path.join(self.root, "clamd")
        os.mkdir(folder, 0o755)
        self.clamd = Clamd(folder)
        self.addCleanup(self.clamd.stop)
        self.server = self.start_server()

    def scanning(self, **gateway):
        values = {"Virus scanner": self.clamd.socket, "Max upload bytes": "4000000",
                  "Allowed upload types": "pdf, txt"}
        values.update(gateway)
        self.use_server(self.server.port, values)

    def post_files(self, *files):
        body = multipart([text_part("mailto", "webmaster"), text_part("subject", "Files"), text_part("name", "Bob")] +
                         [file_part(field, name, content) for field, name, content in files])
        return self.submit(body, content_type=MULTIPART)

    def record(self):
        (name,) = self.messages()
        with open(os.path.join(self.spool, name), "rb") as f:
            return name, f.read()

    def mail(self):
        (message,) = self.server.messages()
        return email.message_from_bytes(message["data"], policy=email.policy.default)

    def test_a_matching_file_is_removed_and_held_and_release_mails_the_rest(self):
        self.scanning()
        done = self.post_files(("invoice", "invoice.pdf", CLEAN), ("letter", "letter.txt", INFECTED))
        self.assertEqual(self.clamd.scans(), ["OK", SIGNATURE], "each kept file scanned once")
        # The answer of a mailed submission; only the time it took can tell.
        self.assertEqual(done.stdout, gp.HEADER + gp.builtin_page(b"Bob", b"webmaster"))
        name, record = self.record()
        self.assertTrue(record.endswith(
            b"invoice = invoice.pdf (%d bytes) \r\nletter = letter.txt (%d bytes) \r\n"
            b"Tovanel-Scan = letter: %s found, file removed \r\n" % (len(CLEAN), len(INFECTED), SIGNATURE.encode())),
            record)
        folder = os.path.join(self.spool, name[:-len(".txt")] + ".files")
        self.assertEqual(sorted(os.listdir(folder)), ["invoice.pdf"])
        self.assertEqual(self.server.messages(), [], "nothing mailed")
        (state,) = self.states()
        self.assertEqual(state[1:], [name.encode(), b"held", b"virus", b"recipients=1", b"files=1"])
        lines = done.stderr.decode().splitlines()
        self.assertEqual(len(lines), 2, done.stderr)
        self.assertRegex(lines[0], r'^tovanel: \S+\.txt: file of field "letter" removed: %d bytes, virus "%s" found$'
                         % (len(INFECTED), SIGNATURE.replace(".", r"\.")))
        self.assertRegex(lines[1], r"^tovanel: \S+\.txt: not mailed: held: bot checks failed: a virus found in a "
                                   r"file, which was removed$")

        released = self.admin("release", name)
        self.assertEqual(released.returncode, 0, released.stdout + released.stderr)
        mail = self.mail()
        text, *attachments = mail.iter_parts()
        self.assertEqual(text.get_payload(decode=True), record)
        self.assertEqual([(a.get_filename(), a.get_payload(decode=True)) for a in attachments],
                         [("invoice.pdf", CLEAN)])
        self.assertEqual(self.states()[-1][2:4], [b"mailed", b"released"])
        self.assertEqual(len(self.clamd.scans()), 2, "release scans nothing again")

    def test_a_found_virus_is_held_even_where_bots_are_refused(self):
        # A refusal would tell the sender that the scanner caught the file.
        self.scanning(**{"Bot verdict": "refuse"})
        done = self.post_files(("letter", "letter.txt", INFECTED))
        self.assertEqual(done.stdout, gp.HEADER + gp.builtin_page(b"Bob", b"webmaster"))
        self.assertEqual(self.server.messages(), [], "nothing mailed")
        (state,) = self.states()
        self.assertEqual(state[2:4], [b"held", b"virus"])

    def test_clean_files_pass_and_are_mailed(self):
        self.scanning()
        done = self.post_files(("invoice", "invoice.pdf", CLEAN), ("notes", "notes.txt", b"nothing to see\n"))
        self.assertEqual(done.stdout, gp.HEADER + gp.builtin_page(b"Bob", b"webmaster"))
        self.assertEqual(done.stderr, b"")
        self.assertEqual(self.clamd.scans(), ["OK", "OK"])
        self.assertEqual([(a.get_filename(), a.get_content_type(), a.get_payload(decode=True))
                          for a in self.mail().iter_attachments()],
                         [("invoice.pdf", "application/pdf", CLEAN), ("notes.txt", "text/plain", b"nothing to see\n")])
        self.assertEqual(self.states()[0][2:4], [b"mailed", b"sent"])

    def test_a_file_over_clamds_stream_limit_is_too_large_to_scan(self):
        large = b"%PDF-1.7\n" + os.urandom(1536 * 1024)
        for unavailable, kept in [("refuse", False), ("keep", True)]:
            with self.subTest(unavailable):
                self.server.stop()
                self.server = self.start_server()
                for name in os.listdir(self.spool):
                    path = os.path.join(self.spool, name)
                    if os.path.isdir(path):
                        for inner in os.listdir(path):
                            os.remove(os.path.join(path, inner))
                        os.rmdir(path)
                    else:
                        os.remove(path)
                self.scanning(**{"Virus scan unavailable": unavailable})
                done = self.post_files(("big", "big.pdf", large))
                why = r'scanner "%s": too large to scan' % self.clamd.socket
                if kept:
                    self.assertEqual(done.stdout, gp.HEADER + gp.builtin_page(b"Bob", b"webmaster"))
                    self.assertRegex(done.stderr.decode(), r'^tovanel: \S+\.txt: file of field "big" kept unscanned: '
                                     + why + "\n$")
                    self.assertEqual([a.get_payload(decode=True) for a in self.mail().iter_attachments()], [large])
                else:
                    self.assertEqual(done.stdout, gp.HEADER + gp.builtin_page(b"Bob", b"webmaster") + NOT_STORED_NOTICE)
                    self.assertRegex(done.stderr.decode(), r'^tovanel: \S+\.txt: file of field "big" not kept: %d '
                                     r'bytes, not scanned: ' % len(large) + why + "\n$")
                    self.assertEqual(list(self.mail().iter_attachments()), [])
                    self.assertTrue(self.record()[1].endswith(b"big = big.pdf (%d bytes, not kept: not scanned) \r\n"
                                                              % len(large)))

    def test_check_compares_clamds_stream_limit_with_max_upload_bytes(self):
        cases = [("below", "4000000", True), ("at or above", "1048576", False)]
        for label, upload_limit, warned in cases:
            with self.subTest(label):
                self.scanning(**{"Max upload bytes": upload_limit})
                done = self.admin("check", "--clamd-config", self.clamd.config)
                warning = ("%s: warning: StreamMaxLength (1048576 bytes) is below Max upload bytes (%s): larger "
                           "files are too large to scan (raise StreamMaxLength)" % (self.clamd.config, upload_limit))
                self.assertEqual(warning in done.stdout.decode(), warned, done.stdout)
        done = self.admin("check", "--clamd-config", os.path.join(self.root, "none.conf"))
        self.assertIn("none.conf: note: cannot be read: StreamMaxLength not compared with Max upload bytes",
                      done.stdout.decode())


if __name__ == "__main__":
    admin_test.ADMIN, admin_test.GATEWAY, admin_test.BLAT = (os.path.abspath(a) for a in sys.argv[1:4])
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)
