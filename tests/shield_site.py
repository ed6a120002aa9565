"""A site with the bot shield on, for the tests and the benchmark that run
the pinned npm packages against the gateway: lighttpd serving the sample
form (examples/contact-shield.html) beside the widget's file, the gateway
with "Proof of work" on and a key of the caller's making planted in its
private spool, blat, and the test SMTP server.

install_widget_node() runs npm ci of widget/package-lock.json, altcha-lib
(a development dependency) included, in the folder that
TOVANEL_WIDGET_NODE_DIR names (ctest names one in the build tree; else
build/tests/widget-node), never in the source tree; again only when the
lock file has changed. npm runs no package script.
"""

import json
import os
import pwd
import secrets
import shutil
import subprocess
import urllib.request

import settings_file
import smtp_server
import web_servers

REPOSITORY = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WIDGET_LOCK = os.path.join(REPOSITORY, "widget")
NODE_DIR = os.environ.get("TOVANEL_WIDGET_NODE_DIR") or os.path.join(REPOSITORY, "build", "tests", "widget-node")
WIDGET_FILE = os.path.join(NODE_DIR, "node_modules", "altcha", "dist", "main", "altcha.min.js")
CHALLENGE = "/cgi-bin/tovanel?Tovanel-Challenge"
KEY_FILE = "tovanel.key"


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def install_widget_node():
    lock = os.path.join(WIDGET_LOCK, "package-lock.json")
    installed_lock = os.path.join(NODE_DIR, "package-lock.json")
    if (os.path.isdir(os.path.join(NODE_DIR, "node_modules", "altcha-lib")) and os.path.exists(installed_lock)
            and read_bytes(installed_lock) == read_bytes(lock)):
        return
    os.makedirs(NODE_DIR, exist_ok=True)
    for name in ("package.json", "package-lock.json"):
        shutil.copyfile(os.path.join(WIDGET_LOCK, name), os.path.join(NODE_DIR, name))
    subprocess.run(["npm", "ci", "--ignore-scripts", "--no-audit", "--no-fund", "--loglevel=error"], cwd=NODE_DIR,
                   check=True, stdout=subprocess.DEVNULL, timeout=300)


def plant_key(spool):
    """A new key in spool's key file, as the gateway makes it: 256 bits as 64 hex digits and a line end, mode 0600,
    the spool owner's. Returns the hex digits, which are the HMAC secret of both signatures."""
    key = secrets.token_hex(32)
    path = os.path.join(spool, KEY_FILE)
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
        f.write(key + "\n")
    if web_servers.AS_ROOT:
        user = pwd.getpwnam(web_servers.WEB_USER)
        os.chown(path, user.pw_uid, user.pw_gid)
    return key


class ShieldSite:
    """lighttpd with the sample form and the widget; gateway settings `shield` beside "Proof of work" on. Stop with
    stop()."""

    def __init__(self, gateway, blat, shield):
        self.smtp = smtp_server.SmtpServer()
        self.site = web_servers.Site(gateway, blat, settings_file.text({}), prefix="tovanel-shield-")
        try:
            settings_file.write(self.site.settings, {
                settings_file.MAILER_KEY: {"SMTP server": "127.0.0.1:%d" % self.smtp.port,
                                           "Sender": "forms@example.org", "TLS": "none"},
                settings_file.GATEWAY_KEY: dict({"Allowed recipients": "webmaster", "Proof of work": "on"}, **shield),
            })
            shutil.copy(os.path.join(REPOSITORY, "examples", "contact-shield.html"), self.site.root)
            shutil.copy(WIDGET_FILE, self.site.root)
            shutil.copy(os.path.join(REPOSITORY, "examples", "thanks.htm"), self.site.cgi_bin)
            self.key = plant_key(self.site.spool)
            self.server = web_servers.Lighttpd(self.site).start()
        except BaseException:
            self.smtp.stop()
            shutil.rmtree(self.site.top, True)
            raise

    def stop(self):
        self.server.stop()
        self.smtp.stop()
        shutil.rmtree(self.site.top, True)

    def url(self, path):
        return self.server.url(path)

    def challenge(self):
        """A challenge fetched as the widget fetches it: (the answer's headers, the challenge)."""
        with urllib.request.urlopen(self.url(CHALLENGE), timeout=30) as answer:
            return answer.headers, json.loads(answer.read())

    def states(self):
        """The state file's lines as {message file: (state, reason)}."""
        path = os.path.join(self.site.spool, "tovanel.state")
        if not os.path.exists(path):
            return {}
        with open(path, encoding="utf-8") as f:
            return {fields[1]: (fields[2], fields[3]) for fields in (line.rstrip("\n").split("\t") for line in f)}

    def state_of(self, name):
        """(state, reason) of the one message file whose visitor gave this name."""
        files = [n for n in self.site.messages() if n.endswith(".txt")
                 and ("name = %s \r\n" % name).encode() in read_bytes(os.path.join(self.site.spool, n))]
        if len(files) != 1:
            raise AssertionError("message files of %r: %r" % (name, files))
        return self.states().get(files[0])

    def mails(self):
        """The mails the SMTP server took, as their text."""
        return [record["data"].decode("utf-8", "replace") for record in self.smtp.messages()]
