"""Forms that send files, the whole way: the built gateway runs the real
blat, which mails to a real SMTP server on 127.0.0.1 (smtp_server.py, on
aiosmtpd); Python's email package reads what arrived.

Usage: /usr/bin/python3 upload_mail_test.py GATEWAY BLAT [unittest options]
"""

import email
import email.policy
import os
import resource
import signal

import gateway_harness as gp
import mail_path_reliability_test as mp
import settings_file
from gateway_harness import ERROR_PAGE, FAILURE_LINE, HEADER
from upload_types_test import FIXTURES, SHIPPED_TYPES, TYPE_NOTICE, expected_record, fixture_parts
from uploads_test import DROPPED_NOTICE, EVERY_BYTE, MULTIPART, SHIPPED_LIMIT, file_part, multipart, text_part

NOTES = "Notes of the visit\r\n\u00fcber alles\nline with a bare LF\n\x1a and the end".encode()


class UploadMail(mp.MailPathTest):
    def use_server(self, port, upload_limit=SHIPPED_LIMIT, gateway=None):
        values = {"Allowed recipients": "webmaster", "Max upload bytes": upload_limit}
        values.update(gateway or {})
        settings_file.write(self.settings, {
            settings_file.MAILER_KEY: {"SMTP server": "127.0.0.1:%d" % port, "Sender": "forms@example.org",
                                       "Local domain": "example.org", "Timeout": "20"},
            settings_file.GATEWAY_KEY: values,
        })

    def submit(self, parts, limit_file_size=None):
        body = multipart([text_part("mailto", "webmaster"), text_part("subject", "Files"),
                          text_part("name", "Bob")] + parts)
        env = dict(self.env(), REQUEST_METHOD="POST", CONTENT_TYPE=MULTIPART, CONTENT_LENGTH=str(len(body)))

        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit_file_size, limit_file_size))

        completed = gp.subprocess.run([gp.GATEWAY], cwd=self.work, env=env, input=body, capture_output=True,
                                      timeout=120, preexec_fn=limit if limit_file_size else None)
        self.assertEqual(completed.returncode, 0)
        return completed

    def record(self):
        """The message file, whole."""
        names = [n for n in self.message_files() if n.endswith(".txt")]
        self.assertEqual(len(names), 1, names)
        return self.read(os.path.join(self.temp, names[0]))

    def only_mail(self, server):
        (record,) = server.messages()
        self.assertEqual(record["rcpt_tos"], ["webmaster@example.org"])
        mail = email.message_from_bytes(record["data"], policy=email.policy.default)
        self.assertEqual(mail["Subject"], "Files")
        self.assertEqual(mail.defects, [])
        return mail

    def check_text_alone(self, mail):
        """A mail without attachments is the plain text mail it always was: the message file."""
        self.assertEqual(mail.get_content_type(), "text/plain")
        self.assertEqual(mail.get_payload(decode=True), self.record())

    def test_two_files_arrive_byte_for_byte(self):
        server = self.start_server()
        self.use_server(server.port)
        every_byte = EVERY_BYTE * 4
        done = self.submit([file_part("data", "C:\\fakepath\\every byte.bin", every_byte),
                            text_part("comment", "two files"),
                            file_part("notes", "notes.txt", NOTES, b"text/plain")])
        self.assertEqual(done.stdout, HEADER + gp.builtin_page(b"Bob", b"webmaster"))
        mail = self.only_mail(server)
        self.assertEqual(mail.get_content_type(), "multipart/mixed")
        text, *attachments = mail.iter_parts()
        self.assertEqual(text.get_content_type(), "text/plain")
        self.assertIsNone(text.get_filename())
        self.assertEqual(text.get_payload(decode=True), self.record(), "the text part is the message file")
        self.assertIn(b"data = C:\\fakepath\\every byte.bin (%d bytes) \r\n" % len(every_byte), self.record())
        self.assertIn(b"notes = notes.txt (%d bytes) \r\n" % len(NOTES), self.record())
        self.assertEqual([(a.get_filename(), a.get_content_type(), a.get_content_disposition())
                          for a in attachments],
                         [("every byte.bin", "application/octet-stream", "attachment"),
                          ("notes.txt", "text/plain", "attachment")])
        self.assertEqual(attachments[0].get_payload(decode=True), every_byte)
        self.assertEqual(attachments[1].get_payload(decode=True), NOTES)

    def test_with_files_off_the_text_goes_alone(self):
        server = self.start_server()
        self.use_server(server.port, upload_limit=None)
        done = self.submit([file_part("data", "data.bin", EVERY_BYTE)])
        self.assertEqual(done.stdout, HEADER + gp.builtin_page(b"Bob", b"webmaster"))
        self.check_text_alone(self.only_mail(server))
        self.assertTrue(self.record().endswith(b"data = data.bin (not kept) \r\n"))

    def test_an_empty_file_input_sends_no_attachment(self):
        server = self.start_server()
        self.use_server(server.port)
        done = self.submit([file_part("data", "", b""), text_part("comment", "no file")])
        self.assertEqual(done.stdout, HEADER + gp.builtin_page(b"Bob", b"webmaster"))
        self.check_text_alone(self.only_mail(server))
        self.assertTrue(self.record().endswith(b"data =  \r\ncomment = no file \r\n"))

    def test_a_file_over_the_limit_is_left_out_and_the_rest_is_mailed(self):
        server = self.start_server()
        self.use_server(server.port, upload_limit="1000")
        done = self.submit([file_part("big", "big.bin", b"B" * 1001),
                            file_part("small", "small.csv", b"a,b\r\n1,2\r\n")])
        self.assertEqual(done.stdout, HEADER + gp.builtin_page(b"Bob", b"webmaster") + DROPPED_NOTICE)
        self.assertNotIn(FAILURE_LINE, done.stdout)
        mail = self.only_mail(server)
        (attachment,) = mail.iter_attachments()
        self.assertEqual((attachment.get_filename(), attachment.get_content_type()), ("small.csv", "text/csv"))
        self.assertEqual(attachment.get_payload(decode=True), b"a,b\r\n1,2\r\n")
        self.assertIn(b"big = big.bin (1001 bytes, over the limit, not kept) \r\n", self.record())

    def test_only_files_of_allowed_types_arrive_each_with_its_checked_type(self):
        # A listed type without a signature of its own (doc) goes by its name
        # alone, as application/octet-stream where its name would say msword.
        server = self.start_server()
        self.use_server(server.port, gateway={"Allowed upload types": SHIPPED_TYPES + ", doc"})
        old_word = b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + bytes(600)
        done = self.submit(fixture_parts() + [file_part("old", "old.doc", old_word)])
        self.assertEqual(done.stdout, HEADER + gp.builtin_page(b"Bob", b"webmaster") + TYPE_NOTICE)
        self.assertTrue(self.record().endswith(expected_record(
            (("mailto", "webmaster"), ("subject", "Files"), ("name", "Bob")), (("old", "old.doc (608 bytes)"),))),
            self.record())
        mail = self.only_mail(server)
        text, *attachments = mail.iter_parts()
        self.assertEqual(text.get_payload(decode=True), self.record())
        wanted = [(name, kind.decode(), content) for _, name, content, kind in FIXTURES if kind]
        wanted.append(("old.doc", "application/octet-stream", old_word))
        self.assertEqual([(a.get_filename(), a.get_content_type(), a.get_payload(decode=True)) for a in attachments],
                         wanted)

    def test_a_full_disk_during_a_file_mails_nothing(self):
        server = self.start_server()
        self.use_server(server.port)
        done = self.submit([file_part("big", "big.bin", os.urandom(50000))], limit_file_size=16384)
        self.assertEqual(done.stdout, HEADER + ERROR_PAGE)
        self.assertEqual(server.commands(), [], "the mailer never connected")
        self.assertEqual([n for n in self.message_files() if n.endswith(".files")], [])


if __name__ == "__main__":
    gp.main("GATEWAY", "BLAT")
