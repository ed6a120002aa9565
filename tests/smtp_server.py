"""A real SMTP server on 127.0.0.1 for the mailer's tests, built on aiosmtpd.

Run as a program it serves until it is killed:

    smtp_server.py --dir DIR [--tls starttls|smtps --cert C --key K]
                   [--auth USER:PASSWORD [--cram-md5] | --no-auth | --auth-before-tls-only]
                   [--fail STAGE=CODE]
                   [--drop-after-data] [--silent]

It binds a free port and writes the number to DIR/port once it listens.
Each accepted message goes to DIR/NNN.json: the envelope, whether the
session was encrypted and authenticated, and the data as received (base64).
Every MAIL, RCPT and DATA command seen is appended to DIR/commands, so that a
test can tell that nothing was sent. --fail answers the stage mail, rcpt or
data (the end of data) with CODE; --drop-after-data closes the connection
instead of answering the end of data; --no-auth leaves AUTH out of the EHLO
reply (the server otherwise offers it, and refuses every login unless --auth
names one); --cram-md5 offers CRAM-MD5 as the only AUTH mechanism, in
place of PLAIN and LOGIN; --auth-before-tls-only offers AUTH in the EHLO
reply before STARTTLS and leaves it out of the one after, as a server would
whose unencrypted reply a man in the middle rewrote; --silent accepts
connections and never says a word.

Imported, it gives SmtpServer, which starts the program and stops it by its
process id.
"""

import argparse
import asyncio
import base64
import hmac
import json
import logging
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time

# The interpreter the test runs under, which tests/CMakeLists.txt chose.
PYTHON = sys.executable


class Recorder:
    def __init__(self, directory, fail, drop_after_data):
        self.directory = directory
        self.fail = fail
        self.drop_after_data = drop_after_data
        self.count = 0

    def note(self, command):
        with open(os.path.join(self.directory, "commands"), "a") as f:
            f.write(command + "\n")

    def refusal(self, stage):
        code = self.fail.get(stage)
        return "%d %d.0.0 refused by the test at %s" % (code, code // 100, stage) if code else None

    async def handle_MAIL(self, server, session, envelope, address, options):
        self.note("MAIL " + address)
        refusal = self.refusal("mail")
        if refusal:
            return refusal
        envelope.mail_from = address
        envelope.mail_options.extend(options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, options):
        self.note("RCPT " + address)
        refusal = self.refusal("rcpt")
        if refusal:
            return refusal
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.note("DATA")
        if self.drop_after_data:
            server.transport.close()
            return "421 never sent: the connection is gone"
        refusal = self.refusal("data")
        if refusal:
            return refusal
        self.count += 1
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "tls": server.transport.get_extra_info("ssl_object") is not None,
            "authenticated": bool(session.authenticated),
            "login": session.auth_data.login.decode() if session.authenticated else None,
            "data": base64.b64encode(envelope.original_content).decode(),
        }
        path = os.path.join(self.directory, "%03d.json" % self.count)
        with open(path + ".part", "w") as f:
            json.dump(record, f)
        os.rename(path + ".part", path)
        return "250 2.0.0 queued as test-%d" % self.count


class NoAuthRecorder(Recorder):
    """A recorder whose server offers no AUTH, as many relays do."""

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        return [r for r in responses if not r[4:].upper().startswith("AUTH")]


class AuthBeforeTlsOnlyRecorder(Recorder):
    """A recorder whose server offers AUTH only in the clear, never inside TLS."""

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        kept = [r for r in responses if not r[4:].upper().startswith("AUTH")]
        if server.transport.get_extra_info("ssl_object") is not None:
            return kept
        return kept[:-1] + ["250-AUTH PLAIN LOGIN"] + kept[-1:]


def write_port(directory, port):
    path = os.path.join(directory, "port")
    with open(path + ".part", "w") as f:
        f.write(str(port))
    os.rename(path + ".part", path)


def serve_silently(directory):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    write_port(directory, listener.getsockname()[1])
    held = []
    while True:
        connection, _ = listener.accept()
        held.append(connection)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--tls", choices=["none", "starttls", "smtps"], default="none")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--auth")
    parser.add_argument("--no-auth", action="store_true")
    parser.add_argument("--auth-before-tls-only", action="store_true")
    parser.add_argument("--cram-md5", action="store_true")
    parser.add_argument("--fail", action="append", default=[])
    parser.add_argument("--drop-after-data", action="store_true")
    parser.add_argument("--silent", action="store_true")
    args = parser.parse_args()
    logging.disable(logging.CRITICAL)

    if args.silent:
        serve_silently(args.dir)
        return

    from aiosmtpd.smtp import MISSING, SMTP, AuthResult, LoginPassword

    fail = {}
    for item in args.fail:
        stage, code = item.split("=")
        fail[stage] = int(code)
    kind = NoAuthRecorder if args.no_auth else AuthBeforeTlsOnlyRecorder if args.auth_before_tls_only else Recorder
    recorder = kind(args.dir, fail, args.drop_after_data)

    context = None
    if args.tls != "none":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)

    authenticator = None
    if args.auth:
        user, password = args.auth.split(":", 1)

        def authenticator(server, session, envelope, mechanism, auth_data):
            ok = (isinstance(auth_data, LoginPassword) and auth_data.login == user.encode()
                  and auth_data.password == password.encode())
            return AuthResult(success=ok, handled=False, auth_data=auth_data)

    excluded = []
    if args.cram_md5:
        user, password = args.auth.split(":", 1)
        excluded = ["PLAIN", "LOGIN"]

        async def auth_CRAM__MD5(server, mechanism_args):
            challenge = ("<%d.%d@smtp.test.invalid>" % (os.getpid(), time.monotonic_ns())).encode()
            answer = await server.challenge_auth(challenge)
            if answer is MISSING:
                return AuthResult(success=False)
            login, _, digest = answer.partition(b" ")
            expected = hmac.new(password.encode(), challenge, "md5").hexdigest().encode()
            ok = login == user.encode() and hmac.compare_digest(digest, expected)
            return AuthResult(success=ok, handled=False, auth_data=LoginPassword(login, b""))

        recorder.auth_CRAM__MD5 = auth_CRAM__MD5

    def factory():
        return SMTP(recorder, hostname="smtp.test.invalid", ident="test server",
                    auth_exclude_mechanism=excluded,
                    tls_context=context if args.tls == "starttls" else None,
                    require_starttls=args.tls == "starttls",
                    authenticator=authenticator, auth_required=bool(args.auth),
                    # Implicit TLS encrypts from the first byte; the library
                    # only counts STARTTLS as encryption.
                    auth_require_tls=args.tls == "starttls",
                    data_size_limit=None, loop=loop)

    loop = asyncio.new_event_loop()
    server = loop.run_until_complete(loop.create_server(
        factory, host="127.0.0.1", port=0, ssl=context if args.tls == "smtps" else None))
    write_port(args.dir, server.sockets[0].getsockname()[1])
    loop.run_forever()


class SmtpServer:
    """The server above as a child process, for one test."""

    def __init__(self, *options):
        self.directory = tempfile.mkdtemp(prefix="smtp-server-")
        self.process = subprocess.Popen(
            [PYTHON, os.path.abspath(__file__), "--dir", self.directory] + list(options),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        port_file = os.path.join(self.directory, "port")
        deadline = time.monotonic() + 20
        while not os.path.exists(port_file):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("test SMTP server did not start: %r" % self.process.stderr.read())
            time.sleep(0.02)
        with open(port_file) as f:
            self.port = int(f.read())

    def stop(self):
        """Stops the server by its process id and removes what it stored."""
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(self.process.pid, signal.SIGKILL)
                self.process.wait(timeout=10)
        self.process.stderr.close()
        shutil.rmtree(self.directory, ignore_errors=True)

    def messages(self):
        """Every accepted message, oldest first, with its data decoded."""
        found = []
        for name in sorted(os.listdir(self.directory)):
            if name.endswith(".json"):
                with open(os.path.join(self.directory, name)) as f:
                    record = json.load(f)
                record["data"] = base64.b64decode(record["data"])
                found.append(record)
        return found

    def commands(self):
        path = os.path.join(self.directory, "commands")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return f.read().splitlines()


if __name__ == "__main__":
    main()
