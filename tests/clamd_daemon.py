"""The real clamd (Debian's clamav-daemon), started in the foreground with a
configuration of its own: its own Unix socket (and, when asked, a loopback
TCP port), a database folder holding only the signature file made here,
its own log, from which the scans are counted. freshclam is never started.
"""

import os
import socket
import subprocess
import time

CLAMD = "/usr/sbin/clamd"
# The bytes that the test's own signature matches, and the name clamd gives
# a signature of an unofficial database.
MARKER = b"TOVANEL-TEST-SIGNATURE-7f3a9c51d2"
SIGNATURE = "Tovanel.Test.Marker.UNOFFICIAL"
START_SECONDS = 30


class Clamd:
    def __init__(self, folder, stream_max="1M"):
        """folder: a new folder, mode 0755, to hold everything of this clamd."""
        self.folder = folder
        database = os.path.join(folder, "db")
        os.mkdir(database, 0o755)
        with open(os.path.join(database, "tovanel-test.ndb"), "w") as f:
            f.write("Tovanel.Test.Marker:0:*:%s\n" % MARKER.hex())
        self.socket = os.path.join(folder, "clamd.ctl")
        self.log = os.path.join(folder, "clamd.log")
        self.config = os.path.join(folder, "clamd.conf")
        with open(self.config, "w") as f:
            f.write("\n".join([
                "LocalSocket " + self.socket, "LocalSocketMode 666", "Foreground yes",
                "DatabaseDirectory " + database, "LogFile " + self.log, "LogClean yes", "LogTime no",
                "TemporaryDirectory " + folder, "StreamMaxLength " + stream_max, "Bytecode no", ""]))
        os.chmod(self.config, 0o644)
        self.process = subprocess.Popen([CLAMD, "--config-file=" + self.config], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + START_SECONDS
        while not self.answers_ping():
            if self.process.poll() is not None:
                raise AssertionError("clamd ended with %d: %r" % (self.process.returncode, self.process.stderr.read()))
            if time.monotonic() > deadline:
                self.stop()
                raise AssertionError("clamd did not answer within %d s" % START_SECONDS)
            time.sleep(0.1)

    def answers_ping(self):
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(2)
                s.connect(self.socket)
                s.sendall(b"zPING\0")
                return s.recv(16) == b"PONG\0"
        except OSError:
            return False

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stderr.close()

    def scans(self):
        """The outcome of each stream scanned so far, as clamd logged it: "OK" or the signature's name."""
        with open(self.log, "rb") as f:
            lines = f.read().decode().splitlines()
        found = []
        for line in lines:
            if line.startswith("instream("):
                outcome = line.split(": ", 1)[1]
                found.append("OK" if outcome == "OK" else outcome[:-len(" FOUND")])
        return found
