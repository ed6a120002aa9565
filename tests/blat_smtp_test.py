"""Runs the built mailer against a real SMTP server on 127.0.0.1 (aiosmtpd,
see smtp_server.py) and reads what arrived with Python's email package;
then the gateway and the mailer together, as a web server would run them.

Usage: /usr/bin/python3 blat_smtp_test.py BLAT GATEWAY [unittest options]
"""

import base64
import email
import email.header
import email.policy
import email.utils
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import settings_file  # noqa: E402
from smtp_server import SmtpServer  # noqa: E402

BLAT = None
GATEWAY = None
CERTS = None

FAILURE_LINE = b"<H1>Error calling blat ...</H1>"


def make_certificates(directory):
    """A CA and two server certificates that it signed: "server" for
    127.0.0.1, the address the tests connect by, and "other-name" for
    mail.example.org only, which a client must refuse at 127.0.0.1."""
    def openssl(*args):
        subprocess.run(["openssl"] + list(args), cwd=directory, check=True, capture_output=True, timeout=60)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-subj", "/CN=Blat Test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    for name, common_name, alt_name in (("server", "127.0.0.1", "IP:127.0.0.1"),
                                        ("other-name", "mail.example.org", "DNS:mail.example.org")):
        openssl("req", *ec, "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + common_name)
        with open(os.path.join(directory, name + ".ext"), "w") as f:
            f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n" % alt_name)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
                "-out", name + ".crt", "-days", "2", "-extfile", name + ".ext")
    names = ("ca.crt", "server.crt", "server.key", "other-name.crt", "other-name.key")
    return {name: os.path.join(directory, name) for name in names}


def setUpModule():
    global CERTS
    CERTS = make_certificates(tempfile.mkdtemp(prefix="blat-certs-"))


def tearDownModule():
    shutil.rmtree(os.path.dirname(CERTS["ca.crt"]), ignore_errors=True)


def free_closed_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def normalized(body):
    """The body with every line end as CR LF and a final line end."""
    out = body.replace(b"\r\n", b"\n").replace(b"\r", b"\n").replace(b"\n", b"\r\n")
    return out if out == b"" or out.endswith(b"\r\n") else out + b"\r\n"


class MailTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="blat-test-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.settings = os.path.join(self.root, "settings.reg")

    def server(self, *options):
        server = SmtpServer(*options)
        self.addCleanup(server.stop)
        return server

    def tls_server(self, mode, *options, certificate="server"):
        return self.server("--tls", mode, "--cert", CERTS[certificate + ".crt"], "--key", CERTS[certificate + ".key"],
                           *options)

    def write_settings(self, blat, allowed=None):
        keys = {settings_file.MAILER_KEY: blat}
        if allowed is not None:
            keys[settings_file.GATEWAY_KEY] = {"Allowed recipients": allowed}
        settings_file.write(self.settings, keys)

    def password_file(self, password, mode=0o600):
        path = os.path.join(self.root, "password")
        with open(path, "w") as f:
            f.write(password + "\n")
        os.chmod(path, mode)
        return path

    def blat(self, server=None, body=b"Hello.\n", subject="Test", to="webmaster@example.org", sender="",
             settings=None, extra_args=(), timeout=60, wrapper=(), server_arg=None):
        """Runs the mailer with the gateway's argument list and the given
        settings; `server_arg`, when given, is the -server value, and
        `wrapper` a command that runs the rest."""
        blat_settings = {"Sender": "forms@example.org"}
        blat_settings.update(settings or {})
        self.write_settings(blat_settings)
        message = os.path.join(self.root, "message.txt")
        with open(message, "wb") as f:
            f.write(body)
        if server_arg is None:
            server_arg = "127.0.0.1:%d" % server.port if server else ""
        args = list(wrapper) + [BLAT, message, "-s", subject, "-t", to, "-f", sender, "-server", server_arg] + list(extra_args)
        env = {"PATH": "/usr/bin:/bin", "TZ": "Europe/Berlin", "TOVANEL_SETTINGS": self.settings}
        done = subprocess.run(args, env=env, capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)
        return done

    def only_message(self, server):
        messages = server.messages()
        self.assertEqual(len(messages), 1, messages)
        record = messages[0]
        return record, email.message_from_bytes(record["data"], policy=email.policy.compat32)

    def assert_exit(self, done, code):
        self.assertEqual(done.returncode, code, "stdout: %r stderr: %r" % (done.stdout, done.stderr))

    def assert_nothing_sent(self, server):
        self.assertEqual(server.messages(), [])
        self.assertFalse([c for c in server.commands() if c.startswith("MAIL")], server.commands())


class Delivery(MailTest):
    def test_plain_delivery_has_the_right_envelope_headers_and_body(self):
        server = self.server()
        done = self.blat(server, body=b"Name = Bob\nComment = Hi there\n", subject="Hello!",
                         to="webmaster@example.org", sender="visitor@example.net")
        self.assert_exit(done, 0)
        record, msg = self.only_message(server)
        self.assertEqual(record["mail_from"], "visitor@example.net")
        self.assertEqual(record["rcpt_tos"], ["webmaster@example.org"])
        self.assertEqual(msg["From"], "visitor@example.net")
        self.assertEqual(msg["To"], "webmaster@example.org")
        self.assertEqual(msg["Subject"], "Hello!")
        self.assertEqual(msg["MIME-Version"], "1.0")
        self.assertEqual(msg.get_content_type(), "text/plain")
        self.assertEqual(msg.get_content_charset(), "utf-8")
        self.assertEqual(msg["Content-Transfer-Encoding"], "8bit")
        date = email.utils.parsedate_to_datetime(msg["Date"])
        self.assertIn(date.utcoffset().total_seconds(), (3600, 7200), "local time of Europe/Berlin with its zone")
        self.assertRegex(msg["Message-ID"], r"^<[^<>@\s]+@example\.net>$")
        self.assertEqual(msg.get_payload(decode=True), b"Name = Bob\r\nComment = Hi there\r\n")
        report = done.stdout.decode()
        self.assertIn("127.0.0.1:%d" % server.port, report)
        self.assertIn("from <visitor@example.net> to <webmaster@example.org>", report)
        self.assertIn("sent: 250 2.0.0 queued as test-1", report)

    def test_message_ids_differ(self):
        server = self.server()
        for _ in range(2):
            self.assert_exit(self.blat(server), 0)
        ids = [email.message_from_bytes(m["data"])["Message-ID"] for m in server.messages()]
        self.assertEqual(len(set(ids)), 2, ids)

    def test_several_recipients_and_the_local_domain(self):
        server = self.server()
        done = self.blat(server, to=" sales@example.org,webmaster ,\tsupport@example.net", sender="",
                         settings={"Sender": "forms", "Local domain": "example.org"})
        self.assert_exit(done, 0)
        record, msg = self.only_message(server)
        want = ["sales@example.org", "webmaster@example.org", "support@example.net"]
        self.assertEqual(record["rcpt_tos"], want)
        self.assertEqual(record["mail_from"], "forms@example.org")
        self.assertEqual([a for _, a in email.utils.getaddresses([msg["To"]])], want)

    def test_reply_to_leaves_the_sender_alone(self):
        # The receiving side checks the sender's domain (DMARC): the visitor's
        # address goes only into Reply-To.
        server = self.server()
        cases = [
            ("sender from the settings", "", "forms@example.org"),
            ("sender from -f", "relay@example.org", "relay@example.org"),
        ]
        for i, (name, sender, want_sender) in enumerate(cases):
            with self.subTest(name):
                done = self.blat(server, sender=sender, extra_args=["-replyto", "visitor@example.net"])
                self.assert_exit(done, 0)
                record = server.messages()[i]
                msg = email.message_from_bytes(record["data"], policy=email.policy.compat32)
                self.assertEqual(record["mail_from"], want_sender)
                self.assertEqual(msg["From"], want_sender)
                self.assertEqual(msg.get_all("Reply-To"), ["visitor@example.net"])
                self.assertEqual(msg.get_payload(decode=True), b"Hello.\r\n")

    def test_no_reply_to_header_without_the_option(self):
        server = self.server()
        self.assert_exit(self.blat(server), 0)
        _, msg = self.only_message(server)
        self.assertIsNone(msg["Reply-To"])

    def test_subjects_arrive_as_the_same_bytes(self):
        server = self.server()
        cases = [
            ("accents", "Grüße aus Köln"),
            ("long and multibyte", "Anfrage: " + "€ und ü " * 20),
            ("emoji", "\U0001F600" * 30),
            ("long plain text", " ".join("word%02d" % i for i in range(30))),
            ("looks encoded", "=?utf-8?B?SGk=?= is not mine"),
        ]
        for i, (name, subject) in enumerate(cases):
            with self.subTest(name):
                self.assert_exit(self.blat(server, subject=subject), 0)
                raw = server.messages()[i]["data"]
                msg = email.message_from_bytes(raw, policy=email.policy.compat32)
                parts = email.header.decode_header(msg["Subject"])
                if any(charset for _, charset in parts):
                    decoded = b"".join(part for part, _ in parts)
                else:
                    decoded = msg["Subject"].replace("\r\n", "").encode("ascii")
                self.assertEqual(decoded, subject.encode("utf-8"))
                head = raw.split(b"\r\n\r\n", 1)[0]
                for line in head.split(b"\r\n"):
                    self.assertLessEqual(len(line), 78, line)

    def test_bodies_arrive_byte_for_byte_with_crlf_line_ends(self):
        server = self.server()
        near_64k = b"".join(b"line %05d of a long form submission, with some text\n" % i for i in range(1200))
        self.assertGreater(len(near_64k), 60000)
        cases = [
            ("lone dot lines", b"before\n.\nafter\n.\n", "8bit"),
            ("lines beginning with dots", b".hidden\n..two\n. space\n", "8bit"),
            ("dot first and last without line end", b".\nx\n.", "8bit"),
            ("LF endings", b"a\nb\n\nc\n", "8bit"),
            ("CR endings", b"a\rb\r\rc\r", "8bit"),
            ("CR LF endings", b"a\r\nb\r\n", "8bit"),
            ("mixed endings", b"a\r\nb\nc\rd", "8bit"),
            ("8-bit text", "Grüße\n".encode("utf-8"), "8bit"),
            ("998-byte line", b"x" * 998 + b"\n", "8bit"),
            ("999-byte line", b"y" * 999 + b"\n", "quoted-printable"),
            ("NUL byte", b"a\0b\n", "quoted-printable"),
            ("near 64 KiB", near_64k, "8bit"),
            ("empty", b"", "8bit"),
        ]
        for i, (name, body, encoding) in enumerate(cases):
            with self.subTest(name):
                self.assert_exit(self.blat(server, body=body), 0)
                msg = email.message_from_bytes(server.messages()[i]["data"], policy=email.policy.compat32)
                self.assertEqual(msg["Content-Transfer-Encoding"], encoding)
                self.assertEqual(msg.get_payload(decode=True), normalized(body))


class Attachments(MailTest):
    MIB = 1024 * 1024

    def attachment(self, name, data):
        folder = os.path.join(self.root, "files")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_two_files_arrive_byte_for_byte(self):
        server = self.server()
        every_byte = bytes(range(256)) * 3
        name = "\u00dcbersicht " + "\u20ac" * 60 + ".PDF"  # not ASCII, and too long for one header line
        files = [self.attachment("every-byte.bin", every_byte), self.attachment(name, b"%PDF-1.4\n" * 500)]
        body = b"Name = Bob\nComment = see the files\n"
        done = self.blat(server, body=body, extra_args=["-attach", files[0], "-attach", files[1]])
        self.assert_exit(done, 0)
        record = server.messages()[0]
        msg = email.message_from_bytes(record["data"], policy=email.policy.default)
        self.assertEqual(msg.get_content_type(), "multipart/mixed")
        self.assertEqual(msg["Subject"], "Test")
        parts = list(msg.iter_parts())
        self.assertEqual([p.get_content_type() for p in parts],
                         ["text/plain", "application/octet-stream", "application/pdf"])
        self.assertIsNone(parts[0].get_filename())
        self.assertEqual(parts[0].get_content_charset(), "utf-8")
        self.assertEqual(parts[0].get_payload(decode=True), normalized(body))
        for part, path, data in ((parts[1], files[0], every_byte), (parts[2], files[1], b"%PDF-1.4\n" * 500)):
            self.assertEqual(part.get_content_disposition(), "attachment")
            self.assertEqual(part.get_filename(), os.path.basename(path))
            self.assertEqual(part["Content-Transfer-Encoding"], "base64")
            self.assertEqual(part.get_payload(decode=True), data)
        for line in record["data"].split(b"\r\n"):
            self.assertLessEqual(len(line), 78, line)
        self.assertEqual(msg.defects, [])

    def test_the_text_part_goes_quoted_printable_as_before(self):
        server = self.server()
        body = b"x" * 1200 + b"\n\0\n"
        done = self.blat(server, body=body, extra_args=["-attach", self.attachment("a.txt", b"plain\n")])
        self.assert_exit(done, 0)
        msg = email.message_from_bytes(server.messages()[0]["data"], policy=email.policy.default)
        text, attached = msg.iter_parts()
        self.assertEqual(text["Content-Transfer-Encoding"], "quoted-printable")
        self.assertEqual(text.get_payload(decode=True), normalized(body))
        self.assertEqual(attached.get_content_type(), "text/plain")
        self.assertEqual(attached.get_payload(decode=True), b"plain\n")

    def test_attachname_names_the_attachment_and_changes_nothing_else(self):
        """The gateway keeps a safe disk name and passes the visitor's own."""
        server = self.server()
        data = "Angebot f\u00fcr K\u00f6ln\n".encode() * 40
        path = self.attachment("Angebot-K__ln.txt", data)
        name = "Angebot-K\u00f6ln.txt"
        mails = []
        for extra in ([], ["-attachname", name]):
            done = self.blat(server, extra_args=["-attach", path] + extra)
            self.assert_exit(done, 0)
            mails.append(server.messages()[-1]["data"])
        self.assertEqual(len(server.messages()), 2)

        named = email.message_from_bytes(mails[1], policy=email.policy.default)
        self.assertEqual(named.defects, [])
        text, attached = named.iter_parts()
        self.assertIsNone(text.get_filename())
        self.assertEqual(attached.get_filename(), name)
        self.assertEqual(attached.get_content_disposition(), "attachment")
        self.assertEqual(attached.get_content_type(), "text/plain")
        self.assertEqual(attached.get_payload(decode=True), data)
        unnamed = email.message_from_bytes(mails[0], policy=email.policy.default)
        self.assertEqual(list(unnamed.iter_attachments())[0].get_filename(), "Angebot-K__ln.txt")

        def without_what_differs(mail):
            """The mail with its own date, Message-ID and boundary, and the
            attachment's Content-Disposition, left out."""
            msg = email.message_from_bytes(mail, policy=email.policy.compat32)
            out = mail.replace(msg.get_boundary().encode(), b"BOUNDARY")
            lines = out.split(b"\r\n")
            kept, skipping = [], False
            for line in lines:
                if line[:1] in (b" ", b"\t") and skipping:
                    continue
                skipping = line.lower().startswith((b"date:", b"message-id:", b"content-disposition:"))
                if not skipping:
                    kept.append(line)
            return b"\r\n".join(kept)

        self.assertIn(b"filename*=utf-8''Angebot-K%C3%B6ln.txt", mails[1])
        self.assertEqual(without_what_differs(mails[0]), without_what_differs(mails[1]))

    def test_what_cannot_be_attached_is_66_with_nothing_sent(self):
        server = self.server()
        fifo = os.path.join(self.root, "fifo")
        os.mkfifo(fifo, 0o600)
        good = self.attachment("good.txt", b"fine\n")
        link = os.path.join(self.root, "link.txt")
        os.symlink(good, link)

        def sparse(name, size):
            path = os.path.join(self.root, name)
            with open(path, "wb") as f:
                f.truncate(size)
            self.assertEqual(os.path.getsize(path), size)
            return path

        cases = [
            ("missing", [os.path.join(self.root, "absent.pdf")], "No such file"),
            ("a directory", [self.root], "not a regular file"),
            ("a FIFO", [fifo], "not a regular file"),
            ("a symbolic link", [link], "symbolic link"),
            ("one file over 14 MiB", [sparse("huge.bin", 14 * self.MIB + 1)], "larger than"),
            ("two files over 14 MiB together", [sparse("half1.bin", 8 * self.MIB), sparse("half2.bin", 8 * self.MIB)],
             "larger than 14 MiB together"),
            ("a mail over 14 MiB once encoded", [sparse("eleven.bin", 11 * self.MIB)], "larger than 14 MiB"),
            ("a good file, then a missing one", [good, os.path.join(self.root, "absent.txt")], "No such file"),
        ]
        for name, paths, words in cases:
            with self.subTest(name):
                args = []
                for path in paths:
                    args += ["-attach", path]
                done = self.blat(server, extra_args=args, timeout=20)
                self.assert_exit(done, 66)
                self.assertIn(words, done.stdout.decode())
        self.assertEqual(server.commands(), [])
        self.assertEqual(server.messages(), [])

    def test_a_mail_just_under_the_limit_is_sent(self):
        server = self.server()
        data = os.urandom(10 * self.MIB)
        done = self.blat(server, extra_args=["-attach", self.attachment("ten.bin", data)])
        self.assert_exit(done, 0)
        record = server.messages()[0]
        self.assertLessEqual(len(record["data"]), 14 * self.MIB)
        msg = email.message_from_bytes(record["data"], policy=email.policy.default)
        self.assertEqual(list(msg.iter_attachments())[0].get_payload(decode=True), data)

    def test_a_message_file_that_is_a_fifo_is_66(self):
        fifo = os.path.join(self.root, "message-fifo")
        os.mkfifo(fifo, 0o600)
        self.write_settings({"SMTP server": "127.0.0.1", "Sender": "forms@example.org"})
        done = subprocess.run([BLAT, fifo, "-t", "a@example.org"], capture_output=True, timeout=20,
                              env={"TOVANEL_SETTINGS": self.settings})
        self.assert_exit(done, 66)
        self.assertIn("not a regular file", done.stdout.decode())


class Tls(MailTest):
    def test_starttls_with_the_tests_ca(self):
        server = self.tls_server("starttls")
        done = self.blat(server, settings={"TLS": "starttls", "CA file": CERTS["ca.crt"]})
        self.assert_exit(done, 0)
        record, msg = self.only_message(server)
        self.assertTrue(record["tls"])
        self.assertIn("TLS starttls", done.stdout.decode())

    def test_implicit_tls_with_the_tests_ca(self):
        server = self.tls_server("smtps")
        done = self.blat(server, settings={"TLS": "smtps", "CA file": CERTS["ca.crt"]})
        self.assert_exit(done, 0)
        record, _ = self.only_message(server)
        self.assertTrue(record["tls"])

    def test_certificate_not_trusted_sends_nothing(self):
        for mode in ("starttls", "smtps"):
            with self.subTest(mode):
                server = self.tls_server(mode)
                done = self.blat(server, settings={"TLS": mode})
                self.assert_exit(done, 69)
                self.assertIn("certificate", done.stdout.decode())
                self.assert_nothing_sent(server)

    def test_certificate_for_another_name_sends_nothing(self):
        # Signed by the trusted CA, but for mail.example.org, while the
        # mailer connects by 127.0.0.1: only the host name check refuses it.
        for mode in ("starttls", "smtps"):
            with self.subTest(mode):
                server = self.tls_server(mode, certificate="other-name")
                done = self.blat(server, settings={"TLS": mode, "CA file": CERTS["ca.crt"]})
                self.assert_exit(done, 69)
                self.assertIn("certificate", done.stdout.decode())
                self.assert_nothing_sent(server)

    def test_starttls_required_but_not_offered_sends_nothing_in_the_clear(self):
        server = self.server()
        done = self.blat(server, settings={"TLS": "starttls", "CA file": CERTS["ca.crt"]})
        self.assert_exit(done, 69)
        self.assertIn("STARTTLS", done.stdout.decode())
        self.assert_nothing_sent(server)
        self.assertEqual(server.commands(), [])

    def test_missing_ca_file_is_a_configuration_error(self):
        server = self.tls_server("starttls")
        done = self.blat(server, settings={"TLS": "starttls", "CA file": os.path.join(self.root, "absent.pem")})
        self.assert_exit(done, 78)
        self.assert_nothing_sent(server)

    def test_unknown_tls_setting(self):
        done = self.blat(settings={"SMTP server": "127.0.0.1", "TLS": "maybe"})
        self.assert_exit(done, 78)


class SystemStore(MailTest):
    """The system's roots, with no CA file: the tests' CA is added to a copy
    of /etc/ssl/certs, as update-ca-certificates would add it (to the bundle
    and, hashed, to the directory), and the copy is mounted over the
    original in a mount namespace of the mailer's own. The machine's store
    is never touched."""

    STORE = "/etc/ssl/certs"

    def setUp(self):
        super().setUp()
        self.store = os.path.join(self.root, "certs")
        shutil.copytree(self.STORE, self.store, symlinks=True)
        self.wrapper = ["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                        'mount --bind "$0" "$1" && shift && exec "$@"', self.store, self.STORE]
        probe = subprocess.run(self.wrapper + ["true"], capture_output=True, timeout=30)
        if probe.returncode != 0:
            self.skipTest("no private mount namespace here: %s" % probe.stderr.decode(errors="replace").strip())

    def add_tests_ca(self):
        shutil.copy(CERTS["ca.crt"], os.path.join(self.store, "blat-test-ca.pem"))
        with open(CERTS["ca.crt"], "rb") as ca, open(os.path.join(self.store, "ca-certificates.crt"), "ab") as bundle:
            bundle.write(ca.read())
        subprocess.run(["openssl", "rehash", self.store], check=True, capture_output=True, timeout=120)

    def test_a_ca_in_the_system_store_is_trusted_with_no_ca_file(self):
        for mode in ("starttls", "smtps"):
            with self.subTest(mode):
                server = self.tls_server(mode)
                done = self.blat(server, settings={"TLS": mode}, wrapper=self.wrapper)
                self.assert_exit(done, 69)
                self.assertIn("certificate", done.stdout.decode())
                self.assert_nothing_sent(server)
        self.add_tests_ca()
        for mode in ("starttls", "smtps"):
            with self.subTest(mode):
                server = self.tls_server(mode)
                done = self.blat(server, settings={"TLS": mode}, wrapper=self.wrapper)
                self.assert_exit(done, 0)
                record, _ = self.only_message(server)
                self.assertTrue(record["tls"])
        self.assertFalse(os.path.exists(os.path.join(self.STORE, "blat-test-ca.pem")))

    def test_the_host_name_is_checked_against_a_system_root_too(self):
        self.add_tests_ca()
        server = self.tls_server("starttls", certificate="other-name")
        done = self.blat(server, settings={"TLS": "starttls"}, wrapper=self.wrapper)
        self.assert_exit(done, 69)
        self.assertIn("certificate", done.stdout.decode())
        self.assert_nothing_sent(server)


class Auth(MailTest):
    USER, PASSWORD = "forms", "pw-Secr3t-\u00e9"

    def secrets(self):
        user, password = self.USER.encode(), self.PASSWORD.encode()
        return [password, base64.b64encode(password), base64.b64encode(b"\0" + user + b"\0" + password),
                base64.b64encode(user + b"\0" + user + b"\0" + password)]

    def assert_no_secret(self, done):
        for secret in self.secrets():
            self.assertNotIn(secret, done.stdout + done.stderr)

    def auth_settings(self, password, mode=0o600):
        return {"TLS": "starttls", "CA file": CERTS["ca.crt"], "Login": self.USER,
                "Password file": self.password_file(password, mode)}

    def test_auth_over_starttls(self):
        server = self.tls_server("starttls", "--auth", "%s:%s" % (self.USER, self.PASSWORD))
        done = self.blat(server, settings=self.auth_settings(self.PASSWORD))
        self.assert_exit(done, 0)
        record, _ = self.only_message(server)
        self.assertTrue(record["tls"])
        self.assertTrue(record["authenticated"])
        self.assertEqual(record["login"], self.USER)
        self.assert_no_secret(done)

    def test_auth_with_cram_md5(self):
        # The server offers CRAM-MD5 alone: the login goes through only if
        # the library still has its challenge-response mechanisms.
        server = self.tls_server("starttls", "--auth", "%s:%s" % (self.USER, self.PASSWORD), "--cram-md5")
        done = self.blat(server, settings=self.auth_settings(self.PASSWORD))
        self.assert_exit(done, 0)
        record, _ = self.only_message(server)
        self.assertTrue(record["authenticated"])
        self.assertEqual(record["login"], self.USER)
        self.assert_no_secret(done)

    def test_cram_md5_with_a_wrong_password_is_refused(self):
        server = self.tls_server("starttls", "--auth", "%s:%s" % (self.USER, "other"), "--cram-md5")
        done = self.blat(server, settings=self.auth_settings(self.PASSWORD))
        self.assert_exit(done, 69)
        self.assert_nothing_sent(server)

    def test_wrong_password_is_refused_and_not_shown(self):
        server = self.tls_server("starttls", "--auth", "%s:%s" % (self.USER, "other"))
        done = self.blat(server, settings=self.auth_settings(self.PASSWORD))
        self.assert_exit(done, 69)
        self.assertIn("AUTH", done.stdout.decode())
        self.assert_nothing_sent(server)
        self.assert_no_secret(done)

    def test_server_requires_auth_but_no_login_is_set(self):
        server = self.tls_server("starttls", "--auth", "%s:%s" % (self.USER, self.PASSWORD))
        done = self.blat(server, settings={"TLS": "starttls", "CA file": CERTS["ca.crt"]})
        self.assert_exit(done, 69)
        self.assertEqual(server.messages(), [])

    def test_login_set_but_no_auth_offered_sends_no_envelope(self):
        cases = [
            ("plain text on loopback", lambda: self.server("--no-auth"), {}),
            ("after STARTTLS", lambda: self.tls_server("starttls", "--no-auth"),
             {"TLS": "starttls", "CA file": CERTS["ca.crt"]}),
            ("implicit TLS", lambda: self.tls_server("smtps", "--no-auth"), {"TLS": "smtps", "CA file": CERTS["ca.crt"]}),
            ("offered before STARTTLS only", lambda: self.tls_server("starttls", "--auth-before-tls-only"),
             {"TLS": "starttls", "CA file": CERTS["ca.crt"]}),
        ]
        for name, start, tls in cases:
            with self.subTest(name):
                server = start()
                settings = {"Login": self.USER, "Password file": self.password_file(self.PASSWORD)}
                settings.update(tls)
                done = self.blat(server, settings=settings)
                self.assert_exit(done, 69)
                self.assertIn("offers no AUTH", done.stdout.decode())
                self.assert_nothing_sent(server)
                self.assertEqual(server.commands(), [])
                self.assert_no_secret(done)

    def test_password_file_others_may_read_or_write_is_refused_before_connecting(self):
        server = self.tls_server("starttls", "--auth", "%s:%s" % (self.USER, self.PASSWORD))
        cases = [
            (0o644, "readable by group or others"),
            (0o640, "readable by group or others"),
            (0o620, "writable by group or others"),
            (0o602, "writable by group or others"),
        ]
        for mode, words in cases:
            with self.subTest(oct(mode)):
                settings = self.auth_settings(self.PASSWORD, mode)
                self.assertEqual(stat.S_IMODE(os.stat(settings["Password file"]).st_mode), mode)
                done = self.blat(server, settings=settings)
                self.assert_exit(done, 78)
                self.assertIn(words, done.stdout.decode())
                self.assert_no_secret(done)
        self.assertEqual(server.commands(), [])
        self.assertEqual(server.messages(), [])

    def test_password_and_ca_files_must_be_regular_files(self):
        # A FIFO would hold an ordinary open until a writer came: the mailer
        # must refuse it at once, before connecting.
        server = self.tls_server("starttls", "--auth", "%s:%s" % (self.USER, self.PASSWORD))
        fifo = os.path.join(self.root, "fifo")
        os.mkfifo(fifo, 0o600)
        cases = [
            ("password file a FIFO", {"Password file": fifo}, "Password file"),
            ("password file a directory", {"Password file": self.root}, "Password file"),
            ("CA file a FIFO", {"CA file": fifo}, "CA file"),
            ("CA file a directory", {"CA file": self.root}, "CA file"),
        ]
        for name, change, words in cases:
            with self.subTest(name):
                settings = self.auth_settings(self.PASSWORD)
                settings.update(change)
                done = self.blat(server, settings=settings, timeout=20)
                self.assert_exit(done, 78)
                self.assertIn("%s %s: not a regular file" % (words, change[words]), done.stdout.decode())
        self.assertEqual(server.commands(), [])
        self.assertEqual(server.messages(), [])


class Refusals(MailTest):
    def test_replies_at_rcpt_and_at_end_of_data(self):
        cases = [
            ("rcpt", 450, 75, "RCPT TO refused for now: 450"),
            ("rcpt", 550, 69, "RCPT TO refused: 550"),
            ("mail", 451, 75, "MAIL FROM refused for now: 451"),
            ("data", 451, 75, "end of data refused for now: 451"),
            ("data", 554, 69, "end of data refused: 554"),
        ]
        for stage, code, want, words in cases:
            with self.subTest("%s %d" % (stage, code)):
                server = self.server("--fail", "%s=%d" % (stage, code))
                done = self.blat(server)
                self.assert_exit(done, want)
                self.assertIn(words, done.stdout.decode())
                self.assertEqual(server.messages(), [])

    def test_second_recipient_refused_sends_nothing(self):
        server = self.server("--fail", "rcpt=550")
        done = self.blat(server, to="a@example.org, b@example.org")
        self.assert_exit(done, 69)
        self.assertEqual(server.messages(), [])

    def test_connection_dropped_after_the_data_is_an_unknown_outcome(self):
        server = self.server("--drop-after-data")
        done = self.blat(server)
        self.assert_exit(done, 76)
        self.assertIn("outcome unknown", done.stdout.decode())

    def test_closed_port(self):
        done = self.blat(settings={"SMTP server": "127.0.0.1:%d" % free_closed_port()})
        self.assert_exit(done, 75)
        self.assertIn("cannot connect", done.stdout.decode())

    def test_silent_server_ends_within_the_timeout(self):
        server = self.server("--silent")
        done = self.blat(server, settings={"Timeout": "2"}, timeout=30)
        self.assert_exit(done, 75)
        self.assertIn("timed out at greeting", done.stdout.decode())


class Refused(MailTest):
    """What the mailer refuses before any byte reaches the server."""

    def test_bad_addresses_send_nothing(self):
        server = self.server()
        cases = [
            ("CR LF in a recipient", {"to": "a@example.org\r\nRCPT TO:<b@example.org>"}),
            ("LF in a recipient", {"to": "a@example.org\nDATA"}),
            ("CR in the sender", {"sender": "me@example.org\rRSET"}),
            ("recipient starting with a dash", {"to": "-oQ/tmp@example.org"}),
            ("sender starting with a dash", {"sender": "-f@example.org"}),
            ("angle bracket", {"to": "a@example.org> NOTIFY=NEVER"}),
            ("too long", {"to": "a" * 243 + "@example.org"}),
            ("empty recipient list", {"to": ""}),
            ("empty entry", {"to": "a@example.org,,b@example.org"}),
            ("CR LF in the Reply-To address", {"extra_args": ["-replyto", "a@example.net\r\nBcc: b@example.net"]}),
            ("Reply-To address starting with a dash", {"extra_args": ["-replyto", "-a@example.net"]}),
        ]
        for name, args in cases:
            with self.subTest(name):
                done = self.blat(server, **args)
                self.assert_exit(done, 65)
                self.assertEqual(len(done.stdout.splitlines()), 1, done.stdout)
        self.assertEqual(server.commands(), [])

    def test_usage(self):
        cases = [
            ("help", ["-h"], 0, b"usage: blat FILE"),
            ("no arguments", [], 64, b"usage: blat FILE"),
            ("unknown option", ["m.txt", "-t", "a", "-x", "y"], 64, b"unknown option"),
            ("missing value", ["m.txt", "-t"], 64, b"needs a value"),
            ("-replyto twice", ["m.txt", "-t", "a", "-replyto", "b@x", "-replyto", "c@x"], 64, b"given twice"),
            ("65 attachments", ["m.txt", "-t", "a"] + ["-attach", "f"] * 65, 64, b"more than 64 attachments"),
            ("-attachname first", ["m.txt", "-t", "a", "-attachname", "x.txt", "-attach", "f"], 64,
             b"without an -attach before it"),
            ("-attachname twice", ["m.txt", "-t", "a", "-attach", "f", "-attachname", "x", "-attachname", "y"], 64,
             b"given twice for one attachment"),
            ("-attachname with a line break", ["m.txt", "-t", "a", "-attach", "f", "-attachname", "a\r\nb"], 64,
             b"-attachname \"a??b\" holds a control character"),
        ]
        for name, args, want, words in cases:
            with self.subTest(name):
                done = subprocess.run([BLAT] + args, capture_output=True, timeout=30, env={"PATH": "/usr/bin"})
                self.assert_exit(done, want)
                self.assertIn(words, done.stdout)

    def test_unreadable_message_file(self):
        self.write_settings({"SMTP server": "127.0.0.1", "Sender": "forms@example.org"})
        done = subprocess.run([BLAT, os.path.join(self.root, "absent.txt"), "-t", "a@example.org"],
                              capture_output=True, timeout=30, env={"TOVANEL_SETTINGS": self.settings})
        self.assert_exit(done, 66)

    def test_no_sender_anywhere(self):
        done = self.blat(settings={"SMTP server": "127.0.0.1", "Sender": ""})
        self.assert_exit(done, 78)
        self.assertIn("no sender", done.stdout.decode())

    def test_no_server_anywhere(self):
        done = self.blat()
        self.assert_exit(done, 78)

    def test_server_name_that_is_not_ascii(self):
        # No IDN: a name that is not plain ASCII never reaches a lookup.
        for name in ("m\u00e4il.example.org", "xn--mil-dla.example.org\u00a0"):
            for where in ("-server", "SMTP server"):
                with self.subTest(name=name, where=where):
                    if where == "-server":
                        args = {"server_arg": name}
                    else:
                        args = {"settings": {"SMTP server": name}}
                    done = self.blat(**args)
                    self.assert_exit(done, 78)
                    self.assertIn("is not a host name", done.stdout.decode())
                    self.assertNotIn("blat: server", done.stdout.decode())



class GatewayEndToEnd(MailTest):
    """The gateway run as a CGI program, finding this mailer in its working directory."""

    def setUp(self):
        super().setUp()
        self.temp = os.path.join(self.root, "temp")
        self.work = os.path.join(self.root, "work")
        os.mkdir(self.temp)
        os.mkdir(self.work)
        shutil.copy(BLAT, os.path.join(self.work, "blat"))

    def post(self, server, body, allowed="webmaster"):
        self.write_settings({"SMTP server": "127.0.0.1:%d" % server.port, "Sender": "forms@example.org",
                             "Local domain": "example.org"}, allowed=allowed)
        env = {"PATH": "/usr/bin:/bin", "TZ": "UTC", "TEMP": self.temp, "TOVANEL_SETTINGS": self.settings,
               "REQUEST_METHOD": "POST", "CONTENT_TYPE": "application/x-www-form-urlencoded",
               "CONTENT_LENGTH": str(len(body))}
        done = subprocess.run([GATEWAY], input=body, cwd=self.work, env=env, capture_output=True, timeout=120)
        self.assertEqual(done.returncode, 0)
        return done

    def message_file(self):
        names = [n for n in os.listdir(self.temp) if n.startswith("Tovanel")]
        self.assertEqual(len(names), 1, names)
        with open(os.path.join(self.temp, names[0]), "rb") as f:
            return f.read()

    def output_file(self):
        with open(os.path.join(self.temp, "tovanel.output"), "rb") as f:
            return f.read()

    def test_a_submission_arrives_with_the_forms_subject_recipient_and_text(self):
        server = self.server()
        done = self.post(server, b"mailto=webmaster&subject=Hello%21+%C3%9Cber+uns&name=Bob&comment=Hi+there")
        self.assertNotIn(FAILURE_LINE, done.stdout)
        record, msg = self.only_message(server)
        self.assertEqual(record["rcpt_tos"], ["webmaster@example.org"])
        self.assertEqual(record["mail_from"], "forms@example.org")
        self.assertEqual(msg["To"], "webmaster@example.org")
        subject = email.header.make_header(email.header.decode_header(msg["Subject"]))
        self.assertEqual(str(subject), "Hello! Über uns")
        self.assertEqual(msg.get_payload(decode=True), self.message_file())
        self.assertIn(b"sent: 250", self.output_file())

    def test_the_visitors_sender_is_the_envelope_sender(self):
        server = self.server()
        self.post(server, b"mailto=webmaster&sender=bob%40example.net&name=Bob")
        record, msg = self.only_message(server)
        self.assertEqual(record["mail_from"], "bob@example.net")
        self.assertEqual(msg["From"], "bob@example.net")

    def test_a_refused_recipient_sends_nothing(self):
        server = self.server()
        done = self.post(server, b"mailto=someone%40elsewhere.example&subject=Hi&name=Eve")
        self.assertTrue(done.stdout.endswith(FAILURE_LINE), done.stdout[-80:])
        self.assertEqual(server.commands(), [])
        self.assertEqual(server.messages(), [])

    def test_a_mailer_failure_reaches_the_page(self):
        server = self.server("--fail", "rcpt=550")
        done = self.post(server, b"mailto=webmaster&subject=Hi&name=Bob")
        self.assertTrue(done.stdout.endswith(FAILURE_LINE), done.stdout[-80:])
        self.assertIn(b"RCPT TO refused: 550", self.output_file())


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    BLAT, GATEWAY = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
