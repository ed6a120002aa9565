"""The installed tovanel-admin (the Debian package's, /usr/sbin): check and
test-mail over the installed settings file, its SMTP port set to a Postfix
null client on 127.0.0.1 that relays (relayhost=[127.0.0.1]:PORT) to the
tests' SMTP server; the test mail must arrive there. Started as root, the
tool becomes the owner of the package's spool, www-data.

scripts/test-deployment.sh runs it once the package is installed.

Usage: package_admin_test.py [unittest options]
"""

import grp
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import smtp_server
import web_servers

ADMIN = "/usr/sbin/tovanel-admin"
INSTALLED_SETTINGS = "/etc/tovanel/settings.reg"
SMTP_PORT_LINE = ';"SMTP port"="25"'


class InstalledAdmin(unittest.TestCase):
    def setUp(self):
        if not web_servers.AS_ROOT:
            self.skipTest("Postfix's master runs only as root")
        if not os.path.exists(web_servers.POSTFIX):
            self.skipTest("no Postfix here; scripts/install-deps.sh installs it")
        self.smarthost = smtp_server.SmtpServer()
        self.addCleanup(self.smarthost.stop)
        self.relay = web_servers.PostfixRelay(self.smarthost.port)
        self.addCleanup(shutil.rmtree, self.relay.top, True)
        self.relay.start()
        self.addCleanup(self.relay.stop)
        folder = tempfile.mkdtemp(prefix="tovanel-package-admin-")
        self.addCleanup(shutil.rmtree, folder, True)
        os.chmod(folder, 0o755)
        # The installed file as the package left it, but for the port; read
        # by the spool's owner, as the gateway's group reads the real one.
        with open(INSTALLED_SETTINGS, encoding="utf-8", newline="") as f:
            text = f.read()
        self.assertEqual(text.count(SMTP_PORT_LINE), 1, "the installed settings file has no line to set")
        self.settings = os.path.join(folder, "settings.reg")
        with open(self.settings, "w", encoding="utf-8", newline="") as f:
            f.write(text.replace(SMTP_PORT_LINE, '"SMTP port"="%d"' % self.relay.port))
        os.chown(self.settings, 0, grp.getgrnam(web_servers.WEB_USER).gr_gid)
        os.chmod(self.settings, 0o640)

    def admin(self, *args):
        return subprocess.run([ADMIN, "--settings", self.settings] + list(args),
                              env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "TZ": "UTC"},
                              capture_output=True, text=True, timeout=120)

    def test_check_passes_and_the_test_mail_arrives_through_postfix(self):
        done = self.admin("check")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(done.stdout.splitlines()[-1], "settings OK, 1 warnings")
        self.assertIn("value: SMTP port = \"%d\"" % self.relay.port, done.stdout.splitlines())
        self.assertIn("blat: note: /usr/bin/blat (on PATH", done.stdout)

        done = self.admin("test-mail", "webmaster@example.org")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr + self.relay.log_text())
        self.assertIn("blat: server 127.0.0.1:%d" % self.relay.port, done.stdout)
        self.assertIn("tovanel-admin: blat handed the mail on", done.stdout)
        deadline = time.monotonic() + 60
        while not self.smarthost.messages() and time.monotonic() < deadline:
            time.sleep(0.1)
        messages = self.smarthost.messages()
        self.assertEqual(len(messages), 1, self.relay.log_text())
        self.assertEqual((messages[0]["mail_from"], messages[0]["rcpt_tos"]),
                         ("forms@example.org", ["webmaster@example.org"]))
        self.assertIn(b"Subject: Tovanel test mail", messages[0]["data"])
        self.assertIn(b"by relay.tovanel.invalid (Postfix)", messages[0]["data"])
        self.assertEqual([n for n in os.listdir("/var/spool/tovanel") if n.startswith("tovanel-admin")], [],
                         "the test mail's file is gone from the spool")


if __name__ == "__main__":
    unittest.main(verbosity=2)
