"""Files sent from a real browser: lighttpd serves forms/upload.html, a
form with file fields, and forms/upload-fetch.html, whose script posts a
FormData with fetch(); the gateway behind it keeps the files and hands them
to blat, which mails to the test SMTP server. Debian's chromium, driven
headless by upload.mjs, chooses the files and sends them; the mails must
carry them byte for byte.

Usage: upload_browser_test.py GATEWAY BLAT [unittest options]

playwright-core is installed as browser_test.py installs it.
"""

import email
import email.policy
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import browser_test as bt

sys.path.insert(0, os.path.dirname(bt.HERE))
import settings_file  # noqa: E402
import smtp_server  # noqa: E402
import web_servers  # noqa: E402

# Chromium sends the name as UTF-8; the stored file's name keeps only
# letters, digits, ".", "-" and "_".
VISITOR_FILE = "Bericht \u00fcber K\u00f6ln.pdf"
STORED_FILE = "Bericht___ber_K__ln.pdf"
PDF = b"%PDF-1.4\n" + bytes(range(256)) * 8 + b"\n%%EOF\n"
EVERY_BYTE = bytes(range(256))
TEXT_FILE = "notes.txt"
NOTES = "Line one\r\nline two: \u00e4\u00f6\u00fc \u20ac\n\x1aafter byte 26\n".encode()
PAGES = ("upload.html", "upload-fetch.html")


class BrowserUploads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        bt.install_playwright()
        cls.smtp = smtp_server.SmtpServer()
        cls.files = tempfile.mkdtemp(prefix="tovanel-browser-files-")
        cls.site = None
        cls.server = None
        try:
            # The shipped settings file's upload limit.
            settings = settings_file.text({
                settings_file.MAILER_KEY: {"SMTP server": "127.0.0.1:%d" % cls.smtp.port,
                                           "Sender": "forms@example.org", "TLS": "none"},
                settings_file.GATEWAY_KEY: {"Allowed recipients": "webmaster", "Max upload bytes": "7340032"},
            })
            cls.site = web_servers.Site(bt.GATEWAY, bt.BLAT, settings, prefix="tovanel-browser-uploads-")
            for name in PAGES:
                shutil.copy(os.path.join(bt.HERE, "forms", name), os.path.join(cls.site.root, name))
            cls.server = web_servers.Lighttpd(cls.site).start()
            for name, data in ((VISITOR_FILE, PDF), (TEXT_FILE, NOTES)):
                with open(os.path.join(cls.files, name), "wb") as f:
                    f.write(data)
            cls.results = cls.send(cls.server.url(""), [
                {"form": "/upload.html", "by": "form", "fill": {"name": "Ida", "comment": "see the report"},
                 "files": {"attachment": os.path.join(cls.files, VISITOR_FILE)}},
                {"form": "/upload-fetch.html", "by": "script", "fill": {"name": "Jan"},
                 "files": {"attachment": os.path.join(cls.files, TEXT_FILE)}},
            ])
        except BaseException:
            cls.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stop()

    @classmethod
    def stop(cls):
        if cls.server:
            cls.server.stop()
        cls.smtp.stop()
        if cls.site:
            shutil.rmtree(cls.site.top, ignore_errors=True)
        shutil.rmtree(cls.files, ignore_errors=True)

    @classmethod
    def send(cls, base, cases):
        environment = dict(os.environ, NODE_PATH=os.path.join(bt.NODE_DIR, "node_modules"))
        done = subprocess.run(["node", os.path.join(bt.HERE, "upload.mjs")],
                              input=json.dumps({"base": base, "cases": cases}), capture_output=True, text=True,
                              timeout=180, cwd=bt.HERE, env=environment)
        if done.returncode != 0:
            raise AssertionError("upload.mjs failed: " + done.stderr)
        return json.loads(done.stdout)

    def only_mail(self, subject):
        """The one mail with this subject; each case sends one."""
        found = []
        for record in self.smtp.messages():
            mail = email.message_from_bytes(record["data"], policy=email.policy.default)
            if mail["Subject"] == subject:
                found.append((record, mail))
        self.assertEqual(len(found), 1, [m["Subject"] for _, m in found])
        record, mail = found[0]
        self.assertEqual(record["rcpt_tos"], ["webmaster"])
        self.assertEqual(mail.get_content_type(), "multipart/mixed")
        self.assertEqual(mail.defects, [])
        return mail

    def record_lines(self, mail):
        """The pairs of the mail's text part, the message file, after its Sent line."""
        text = next(mail.iter_parts())
        self.assertEqual(text.get_content_type(), "text/plain")
        self.assertIsNone(text.get_filename())
        lines = text.get_content().splitlines()
        self.assertTrue(lines[0].startswith("Sent: "), lines[0])
        return lines[1:]

    def attachments(self, mail):
        return [(a.get_filename(), a.get_content_type(), a.get_payload(decode=True)) for a in mail.iter_attachments()]

    def test_a_form_with_a_file_field_mails_the_file(self):
        result = self.results[0]
        self.assertEqual(result["status"], 200)
        self.assertEqual(result["h1"], ["Thank you Ida."], "a thank-you line and no notice or failure line")
        mail = self.only_mail("Browser: upload")
        self.assertEqual(self.record_lines(mail), [
            "mailto = webmaster ", "subject = Browser: upload ", "name = Ida ",
            "attachment = %s (%d bytes) " % (VISITOR_FILE, len(PDF)), "left-empty =  ", "comment = see the report "])
        # Stored under a safe name, mailed under the visitor's own.
        self.assertEqual(self.attachments(mail), [(VISITOR_FILE, "application/pdf", PDF)])

    def test_a_formdata_sent_by_fetch_mails_its_files(self):
        result = self.results[1]["result"]
        self.assertEqual(result["status"], 200)
        self.assertEqual(result["type"], "application/json")
        self.assertEqual(json.loads(result["body"]), {"ok": True})
        mail = self.only_mail("Browser: upload by script")
        self.assertEqual(self.record_lines(mail), [
            "mailto = webmaster ", "subject = Browser: upload by script ", "name = Jan ",
            "attachment = %s (%d bytes) " % (TEXT_FILE, len(NOTES)), "made = every-byte.bin (256 bytes) "])
        self.assertEqual(self.attachments(mail), [(TEXT_FILE, "text/plain", NOTES),
                                                  ("every-byte.bin", "application/octet-stream", EVERY_BYTE)])

    def test_the_files_stay_beside_their_message_files(self):
        spool = self.site.spool
        folders = sorted(n for n in os.listdir(spool) if n.endswith(".files"))
        self.assertEqual(len(folders), 2, os.listdir(spool))
        for folder in folders:
            self.assertIn(folder[:-len(".files")] + ".txt", os.listdir(spool))
        stored = [sorted(os.listdir(os.path.join(spool, folder))) for folder in folders]
        self.assertEqual(sorted(stored), sorted([[STORED_FILE], ["every-byte.bin", TEXT_FILE]]))


if __name__ == "__main__":
    bt.GATEWAY, bt.BLAT = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
