"""The demo: the sample forms in lighttpd on 127.0.0.1, whose submissions
the gateway records and hands to blat, which mails them to an SMTP server
of the demo's own that keeps every mail in a folder. The gateway reads the
shipped settings file, examples/settings.reg, with only the SMTP port
changed to the demo's server (and the spool is the demo's own folder, the
web server's TEMP): uploads, Reply-To, the rate limit, the honeypot and the
page charset are a site's own.

    demo.py --gateway GATEWAY --blat BLAT [--once] [--pages DIR]

Without --once it prints the form's address and the mail folder, shows each
mail as it arrives, and stops everything on Ctrl-C. With --once it submits
the sample form once, prints the page and the mail, and ends (status 0 when
the mail arrived). --pages copies more pages into the web root.
"""

import argparse
import email
import email.policy
import html.parser
import os
import shutil
import signal
import sys
import time
import urllib.parse
import urllib.request

REPOSITORY = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLES = os.path.join(REPOSITORY, "examples")
sys.path.insert(0, os.path.join(REPOSITORY, "tests"))
import smtp_server  # noqa: E402
import web_servers  # noqa: E402

# Beside the sample form (index.html, and contact.html where thanks.htm
# links back to it): its fetch() variant, and the form with a file that
# sends the visitor on to thank-you.html.
PAGES = ("contact.html", "contact-fetch.html", "contact-redirect.html", "thank-you.html")
# The shipped settings file's SMTP port line, which the demo sets.
SMTP_PORT_LINE = ';"SMTP port"="25"'

# What --once types into the sample form's visible fields.
SAMPLE_ENTRIES = {"name": "Ada Lovelace", "sender": "ada@example.org",
                  "comment": "Hello from the demo: the form, the gateway and blat work."}


class FormFields(html.parser.HTMLParser):
    """The fields of the first form in a page, in order, with their values."""

    def __init__(self):
        super().__init__()
        self.action = None
        self.fields = []
        self.in_textarea = None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "form" and self.action is None:
            self.action = attrs.get("action")
        elif tag == "input" and "name" in attrs:
            self.fields.append([attrs["name"], attrs.get("value", "")])
        elif tag == "textarea":
            self.in_textarea = attrs.get("name")
            self.fields.append([self.in_textarea, ""])

    def handle_endtag(self, tag):
        if tag == "textarea":
            self.in_textarea = None


def demo_settings(smtp_port):
    """The shipped settings file, its SMTP port the demo server's."""
    with open(os.path.join(EXAMPLES, "settings.reg"), encoding="utf-8", newline="") as f:
        text = f.read()
    if text.count(SMTP_PORT_LINE) != 1:
        raise SystemExit("demo: examples/settings.reg has no line %s to set" % SMTP_PORT_LINE)
    return text.replace(SMTP_PORT_LINE, '"SMTP port"="%d"' % smtp_port)


class Demo:
    def __init__(self, gateway, blat, pages):
        self.smtp = smtp_server.SmtpServer()
        self.site = web_servers.Site(gateway, blat, demo_settings(self.smtp.port), prefix="tovanel-demo-")
        shutil.copy(os.path.join(EXAMPLES, "contact.html"), os.path.join(self.site.root, "index.html"))
        for name in PAGES:
            shutil.copy(os.path.join(EXAMPLES, name), os.path.join(self.site.root, name))
        # A page file is named relative to the gateway's working directory,
        # which the web server sets to the CGI folder.
        shutil.copy(os.path.join(EXAMPLES, "thanks.htm"), os.path.join(self.site.cgi_bin, "thanks.htm"))
        if pages:
            for name in os.listdir(pages):
                shutil.copy(os.path.join(pages, name), os.path.join(self.site.root, name))
        self.server = web_servers.Lighttpd(self.site)
        self.shown = set()

    def start(self):
        self.server.start()

    def stop(self):
        self.server.stop()
        self.smtp.stop()
        shutil.rmtree(self.site.top, ignore_errors=True)

    def new_mails(self):
        """Mails not shown yet; each is also saved as NNN.eml for a mail reader."""
        found = []
        for number, record in enumerate(self.smtp.messages(), 1):
            if number in self.shown:
                continue
            self.shown.add(number)
            with open(os.path.join(self.smtp.directory, "%03d.eml" % number), "wb") as f:
                f.write(record["data"])
            found.append((number, record))
        return found

    def submit_sample(self):
        with open(os.path.join(self.site.root, "index.html"), encoding="utf-8") as f:
            form = FormFields()
            form.feed(f.read())
        fields = [(name, SAMPLE_ENTRIES.get(name, value)) for name, value in form.fields]
        body = urllib.parse.urlencode(fields).encode()
        request = urllib.request.Request(self.server.url(form.action), data=body, headers={
            "Content-Type": "application/x-www-form-urlencoded"})
        with urllib.request.urlopen(request, timeout=60) as answer:
            return body, answer.headers["Content-Type"], answer.read()


def show_mail(number, record):
    mail = email.message_from_bytes(record["data"], policy=email.policy.default)
    print("== Mail %03d, from <%s> to %s" % (number, record["mail_from"],
                                              ", ".join("<%s>" % r for r in record["rcpt_tos"])))
    for header in ("From", "Reply-To", "To", "Subject", "Date", "Content-Type"):
        if mail[header] is not None:
            print("%s: %s" % (header, mail[header]))
    print()
    # A mail with files is multipart: its text is the first part, and each
    # file is named rather than shown.
    text = mail.get_body(preferencelist=("plain",))
    print((text.get_content() if text is not None else "").replace("\r\n", "\n").rstrip("\n"))
    for attachment in mail.iter_attachments():
        print("[attached: %s, %d bytes]" % (attachment.get_filename(), len(attachment.get_content())))
    print(flush=True)


def run_once(demo):
    body, page_type, page = demo.submit_sample()
    print("== The sample form's submission (POST, %d bytes)" % len(body))
    print(body.decode())
    print()
    print("== The page sent to the browser (Content-Type: %s)" % page_type)
    print(page.decode("utf-8", "replace").replace("\r\n", "\n"))
    deadline = time.monotonic() + 30
    while not demo.smtp.messages() and time.monotonic() < deadline:
        time.sleep(0.05)
    mails = demo.new_mails()
    for number, record in mails:
        show_mail(number, record)
    if not mails:
        print("No mail arrived. The mailer's report:", file=sys.stderr)
        with open(os.path.join(demo.site.spool, "tovanel.output"), errors="replace") as f:
            sys.stderr.write(f.read())
        return 1
    return 0


def serve(demo):
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    print("Tovanel demo: lighttpd with the gateway, blat and an SMTP server, all on 127.0.0.1.")
    print("Form:        %s" % demo.server.url("/"))
    print("Also:        %s (fetch), %s (a file, then a redirect)" % (
        demo.server.url("/contact-fetch.html"), demo.server.url("/contact-redirect.html")))
    print("Mail folder: %s" % demo.smtp.directory)
    print("Messages:    %s" % demo.site.spool)
    print("Settings:    %s" % demo.site.settings)
    print("Each mail shows here as it arrives. Ctrl-C stops everything.", flush=True)
    try:
        while not stopping:
            for number, record in demo.new_mails():
                show_mail(number, record)
            time.sleep(0.2)
    except KeyboardInterrupt:
        pass
    print("Stopped.", flush=True)
    return 0


def main():
    parser = argparse.ArgumentParser(description="The Tovanel demo.")
    parser.add_argument("--gateway", required=True)
    parser.add_argument("--blat", required=True)
    parser.add_argument("--once", action="store_true")
    parser.add_argument("--pages")
    args = parser.parse_args()
    demo = Demo(args.gateway, args.blat, args.pages)
    try:
        demo.start()
        return run_once(demo) if args.once else serve(demo)
    finally:
        demo.stop()


if __name__ == "__main__":
    sys.exit(main())
