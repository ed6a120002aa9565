"""A stand-in for clamd that fails in the ways a real one can be seen to:
it refuses, stalls, drops the connection, answers an error or garbage. It
listens on 127.0.0.1 at a port of its own (or on a Unix socket), reads the
INSTREAM command and its chunks as clamd does, and counts the connections.
"""

import os
import socket
import struct
import threading

CLEAN = b"stream: OK\0"


class StubScanner:
    """behaviour: "ok", "stall", "drop", "error", "garbage" or "found"."""

    def __init__(self, behaviour, unix_path=None):
        self.behaviour = behaviour
        self.connections = 0
        self.streamed = []
        self.stopping = threading.Event()
        if unix_path:
            self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.listener.bind(unix_path)
            os.chmod(unix_path, 0o666)
            self.address = unix_path
        else:
            self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.listener.bind(("127.0.0.1", 0))
            self.address = "127.0.0.1:%d" % self.listener.getsockname()[1]
        self.listener.listen(8)
        self.listener.settimeout(0.2)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def stop(self):
        self.stopping.set()
        self.thread.join(10)
        self.listener.close()

    def serve(self):
        while not self.stopping.is_set():
            try:
                connection, _ = self.listener.accept()
            except socket.timeout:
                continue
            self.connections += 1
            with connection:
                connection.settimeout(10)
                try:
                    self.answer(connection)
                except OSError:
                    pass

    def read_exactly(self, connection, count):
        data = b""
        while len(data) < count:
            piece = connection.recv(count - len(data))
            if not piece:
                raise OSError("closed")
            data += piece
        return data

    def answer(self, connection):
        if self.read_exactly(connection, 10) != b"zINSTREAM\0":
            connection.sendall(b"UNKNOWN COMMAND\0")
            return
        if self.behaviour == "drop":
            return
        stream = b""
        while True:
            (length,) = struct.unpack(">I", self.read_exactly(connection, 4))
            if length == 0:
                break
            if length > 65536:
                connection.sendall(b"chunk over 64 KiB\0")
                return
            stream += self.read_exactly(connection, length)
        self.streamed.append(stream)
        if self.behaviour == "stall":
            self.stopping.wait(5)
        elif self.behaviour == "ok":
            connection.sendall(CLEAN)
        elif self.behaviour == "found":
            connection.sendall(b"stream: Stub.Test.Finding FOUND\0")
        elif self.behaviour == "error":
            connection.sendall(b"stream: Can't allocate memory ERROR\0")
        elif self.behaviour == "garbage":
            connection.sendall(b"\x1b[2J220 hello there\0")


def closed_port():
    """A loopback port that nothing listens on."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
