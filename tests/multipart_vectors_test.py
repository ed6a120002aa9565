"""Other people's multipart test vectors through the built gateway: the HTTP
vectors of python-multipart (Debian's source package) and the multipart
cases of busboy (its npm tarball), each fed whole and in small random
pieces, the record, the kept files and the log compared with what the
vector expects, in the gateway's own terms.

Usage: multipart_vectors_test.py GATEWAY RECORDING_BLAT [unittest options]

The vectors are fetched at test time into TOVANEL_VECTOR_DIR (ctest names
one in the build tree), never into the source tree, and kept there for the
next run: python-multipart through scripts/fetch-debian-source.sh, busboy
with npm pack. The file of busboy's cases is evaluated by
vectors/busboy_cases.js for its `tests` array only; busboy itself is never
loaded. A fetch that fails fails the test; outside CI (no CI variable) a
registry that cannot be reached skips it instead, with the reason, so that
a developer without a network can run the rest of the suite.

TOVANEL_VECTOR_SEED sets the seed of the random pieces; the test prints the
one it used.
"""

import base64
import collections
import fcntl
import hashlib
import json
import os
import random
import re
import subprocess
import sys
import tarfile
import termios
import threading

import yaml

import gateway_harness as gp
import settings_file
from gateway_harness import TARGET

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(HERE)
VECTOR_DIR = os.environ.get("TOVANEL_VECTOR_DIR") or os.path.join(REPOSITORY, "build", "tests", "vectors")
PYTHON_MULTIPART = ("python-multipart", "0.0.5-3")
BUSBOY = ("busboy", "1.6.0")
# What the pinned versions are, byte for byte: the source package's .dsc
# (which names the SHA-256 of each of its files) and the npm tarball.
PYTHON_MULTIPART_DSC_SHA256 = "054e1af1bfb56a4ab34837f726266521701a8e236bd87357be8a62c2ca9f192d"
BUSBOY_TARBALL_SHA256 = "819382c071f2c537cc46c805e3cbb4d335aee8c430f81723a76f128cc8560828"
SKIP_STATUS = 77
# npm's words for a registry it could not reach.
UNREACHABLE = re.compile(r"ENOTFOUND|EAI_AGAIN|ECONNREFUSED|ECONNRESET|ETIMEDOUT|ENETUNREACH|EHOSTUNREACH")
# The form text limit at its most, so that a vector's field is recorded
# whole unless a limit of the gateway's own cuts it.
MAX_FORM_BYTES = "1048576"


class FetchFailed(Exception):
    def __init__(self, reason, unreachable):
        super().__init__(reason)
        self.unreachable = unreachable


def fetch_python_multipart():
    """The folder of python-multipart's HTTP vectors, fetched when not there."""
    package, version = PYTHON_MULTIPART
    dest = os.path.join(VECTOR_DIR, package)
    facts = os.path.join(dest, package + "-source.txt")
    if not os.path.exists(facts) or "Version: %s\n" % version not in open(facts).read():
        done = subprocess.run(["bash", os.path.join(REPOSITORY, "scripts", "fetch-debian-source.sh"), package, version,
                               dest], capture_output=True, text=True, timeout=600)
        if done.returncode != 0:
            raise FetchFailed(done.stderr.strip(), done.returncode == 3)
    with open(facts) as f:
        source = dict(line.split(": ", 1) for line in f.read().splitlines())
    print("python-multipart %s (%s, SHA-256 %s)" % (source["Version"], source["Dsc"], source["Dsc-SHA256"]))
    if source["Dsc-SHA256"] != PYTHON_MULTIPART_DSC_SHA256:
        raise FetchFailed("%s is not the pinned one (SHA-256 %s)" % (source["Dsc"], PYTHON_MULTIPART_DSC_SHA256), False)
    return os.path.join(source["Source-Dir"], "multipart", "tests", "test_data", "http")


def fetch_busboy():
    """The path of busboy's test-types-multipart.js, from its tarball, packed when not there."""
    package, version = BUSBOY
    dest = os.path.join(VECTOR_DIR, package)
    tarball = os.path.join(dest, "%s-%s.tgz" % (package, version))
    os.makedirs(dest, exist_ok=True)
    if not os.path.exists(tarball):
        done = subprocess.run(["npm", "pack", "--loglevel=error", "%s@%s" % (package, version)], cwd=dest,
                              capture_output=True, text=True, timeout=300)
        if done.returncode != 0 or not os.path.exists(tarball):
            raise FetchFailed("npm pack %s@%s failed: %s" % (package, version, done.stderr.strip()[-400:]),
                              bool(UNREACHABLE.search(done.stderr)))
    with open(tarball, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    print("busboy %s (%s, SHA-256 %s)" % (version, os.path.basename(tarball), digest))
    if digest != BUSBOY_TARBALL_SHA256:
        raise FetchFailed("%s is not the pinned one (SHA-256 %s)" % (tarball, BUSBOY_TARBALL_SHA256), False)
    cases = os.path.join(dest, "test-types-multipart.js")
    with tarfile.open(tarball) as tar:
        member = next(m for m in tar.getmembers() if m.name.endswith("/test/test-types-multipart.js"))
        with open(cases, "wb") as f:
            f.write(tar.extractfile(member).read())
    return cases


# ---- The vectors, each as the gateway should take it.

Field = collections.namedtuple("Field", "name value")
File = collections.namedtuple("File", "name filename data")
BrokenFile = collections.namedtuple("BrokenFile", "name filename size")
Vector = collections.namedtuple("Vector", "source name boundary body items rejected options")


# python-multipart's own test reads single_field_blocks with the boundary
# "boundary" (test_feed_blocks), not with the one its YAML names.
BOUNDARY_AS_USED = {"single_field_blocks": "boundary"}


def python_multipart_vectors(folder):
    vectors = []
    for name in sorted(n[:-len(".yaml")] for n in os.listdir(folder) if n.endswith(".yaml")):
        with open(os.path.join(folder, name + ".yaml")) as f:
            case = yaml.safe_load(f)
        with open(os.path.join(folder, name + ".http"), "rb") as f:
            body = f.read()
        expected = case["expected"]
        rejected = isinstance(expected, dict)
        items = [] if rejected else [
            File(e["name"].encode(), e["file_name"].encode(), e["data"]) if e["type"] == "file"
            else Field(e["name"].encode(), e["data"]) for e in expected]
        boundary = BOUNDARY_AS_USED.get(name, case["boundary"])
        vectors.append(Vector("python-multipart", name, boundary, body, items, rejected, ()))
    return vectors


def busboy_vectors(cases_file):
    done = subprocess.run(["node", os.path.join(HERE, "vectors", "busboy_cases.js"), cases_file],
                          capture_output=True, timeout=120, check=True)
    vectors = []
    for case in json.loads(done.stdout):
        items, rejected = [], False
        for e in case["expected"]:
            if "error" in e:
                rejected = True
            elif "event" in e:
                continue
            elif e["type"] == "field":
                items.append(Field(e["name"].encode(), base64.b64decode(e["data"])))
            elif "err" in e:
                items.append(BrokenFile(e["name"].encode(), e["filename"].encode(), len(base64.b64decode(e["data"]))))
            else:
                items.append(File(e["name"].encode(), e["filename"].encode(), base64.b64decode(e["data"])))
        options = tuple(case["limits"] or ())
        if case["events"] is not None:
            options += ("events",)
        if case["preservePath"]:
            options += ("preservePath",)
        vectors.append(Vector("busboy", case["what"], case["boundary"], base64.b64decode(case["body"]), items,
                              rejected, options))
    return vectors


# Where a vector's expectation rests on an option of busboy's that the
# gateway has none of (per-request limits, a listener for fields or files
# only), its plain meaning: what the body holds.
ALPHA = Field(b"file_name_0", b"super alpha file")
LETTERS = b"ABCDEFGHIJKLMNOPQRSTUVWXYZ"
PLAIN = {
    "Fields and files (limits)": [ALPHA, File(b"upload_file_0", b"1k_a.dat", LETTERS)],
    "Fields and files (limits: 0 files)": [ALPHA, File(b"upload_file_0", b"1k_a.dat", LETTERS)],
    "Fields and (ignored) files": [ALPHA, Field(b"file_name_1", b"super beta file"),
                                   File(b"upload_file_0", b"1k_a.dat", b"A" * 1023),
                                   File(b"upload_file_1", b"1k_b.dat", b"B" * 1023)],
    "Skip field parts if no listener": [Field(b"file_name_0", b"a" * 65536),
                                        File(b"upload_file_0", b"notes.txt", b"bc")],
    "Parts limit": [Field(b"file_name_0", b"a"), File(b"upload_file_0", b"notes.txt", b"bc")],
    "Fields limit": [Field(b"file_name_0", b"a"), Field(b"file_name_1", b"b")],
    "Files limit": [File(b"upload_file_0", b"notes.txt", b"ab"), File(b"upload_file_1", b"notes2.txt", b"cd")],
}

NO_NAME = "part 1: no name: recorded under an empty name"
RAW = "raw"
CUT = "cut"
# Each vector the gateway takes otherwise than its peer, or that it now
# takes otherwise than before: the verdict, what the record holds instead of
# the peer's fields (a list of them, RAW for the body recorded as it came,
# CUT for the fields before a limit and the cut line), and the log lines
# after the message file's name, each a pattern. Every other vector
# agrees: the peer's fields, nothing in the log.
Reading = collections.namedtuple("Reading", "verdict items logs")
READINGS = {
    ("python-multipart", "CR_in_header"): Reading(
        "documented difference", [Field(b"", b"This is a test.")], [NO_NAME]),
    ("python-multipart", "CR_in_header_value"): Reading(
        "documented difference", [Field(b"", b"This is a test.")], [NO_NAME]),
    ("python-multipart", "bad_header_char"): Reading(
        "documented difference", [Field(b"", b"This is a test.")], [NO_NAME]),
    ("python-multipart", "empty_header"): Reading(
        "documented difference", [Field(b"", b"This is a test.")], [NO_NAME]),
    ("python-multipart", "bad_end_of_headers"): Reading(
        "mended", [Field(b"field", b"\rQThis is a test.")],
        ['part 1 "field": a header line without a colon: taken as the start of its content']),
    ("python-multipart", "bad_initial_boundary"): Reading(
        "mended", RAW, ["multipart body without a part before its close delimiter: recorded as it came"]),
    ("python-multipart", "base64_encoding"): Reading(
        "documented difference", [File(b"file", b"test.txt", b"VGVzdCAxMjM=")],
        ['part 1 "file": Content-Transfer-Encoding "base64" not decoded: kept as it came']),
    ("python-multipart", "quoted_printable_encoding"): Reading(
        "documented difference", [File(b"file", b"test.txt", b"foo=3Dbar")],
        ['part 1 "file": Content-Transfer-Encoding "quoted-printable" not decoded: kept as it came']),
    ("busboy", "No fields and no files"): Reading(
        "agrees", RAW, ["multipart body without its boundary: recorded as it came"]),
    ("busboy", "Empty content-type and empty content-disposition"): Reading(
        "documented difference", [Field(b"cont", b"some random content"), Field(b"", b"some random pass")],
        ["part 2: no name: recorded under an empty name"]),
    ("busboy", "Unicode filenames"): Reading(
        "documented difference", [Field(b"file", LETTERS)],
        ['part 1 "file": filename\\* without filename: recorded as a text field']),
    ("busboy", "Stopped mid-header"): Reading("agrees", [], [r"multipart body broke off in part 1 after \d+ bytes"]),
    ("busboy", "Stopped mid-file #1"): Reading(
        "agrees", None, [r"multipart body broke off in part 1 after \d+ bytes"]),
    ("busboy", "Stopped mid-file #2"): Reading(
        "agrees", None, [r"multipart body broke off in part 1 after \d+ bytes"]),
    ("busboy", "No Content-Disposition"): Reading("documented difference", [Field(b"", b"a")], [NO_NAME]),
    ("busboy", "Oversized part header"): Reading(
        "documented difference", CUT, [r"form cut: kept \d+ of \d+ bytes: past 8 KiB of part header"]),
    ("busboy", "Header size limit should be per part"): Reading(
        "documented difference", CUT, [r"form cut: kept \d+ of \d+ bytes: past 8 KiB of part header"]),
}


def verdict_of(vector):
    reading = READINGS.get((vector.source, vector.name))
    return reading.verdict if reading else "agrees"


def record_line(name, value):
    """A pair's record line: CR and LF in it each a space, a byte 0 its end."""
    def shown(text):
        return text.split(b"\0")[0].replace(b"\r", b" ").replace(b"\n", b" ")
    return shown(name) + b" = " + shown(value) + b" \r\n"


def base_name(filename):
    return re.split(rb"[/\\]", filename)[-1]


def pieces(body, rng):
    at = 0
    while at < len(body):
        size = rng.randint(1, 16)
        yield body[at:at + size]
        at += size


def pipe_is_empty(fd):
    waiting = bytearray(4)
    fcntl.ioctl(fd, termios.FIONREAD, waiting)
    return int.from_bytes(waiting, sys.byteorder) == 0


class VectorTest(gp.GatewayTest):
    vectors = []
    seed = 0

    def setUp(self):
        super().setUp()
        self.write_settings({settings_file.MAILER_KEY: {"SMTP server": "smtp.example.org"},
                             settings_file.GATEWAY_KEY: {"Max upload bytes": "7340032", "Max form bytes": MAX_FORM_BYTES,
                                                         "Default recipient": "webmaster@example.org"}})

    def attachments(self, run):
        """The (-attach value, -attachname value or None) pairs after the four option pairs that come first."""
        self.assertIsNotNone(run.args, "the mailer was started")
        self.assertEqual(run.args[1:9:2], [b"-s", b"-t", b"-f", b"-server"], run.args)
        found = []
        for option, value in zip(run.args[9::2], run.args[10::2]):
            if option == b"-attachname":
                found[-1] = (found[-1][0], value)
            else:
                self.assertEqual(option, b"-attach", run.args)
                found.append((value, None))
        return found

    def run_in_pieces(self, env, body, rng):
        """Runs the gateway with body on a pipe, one piece at a time: the next only once the gateway has read
        the last, so that each read takes what one piece holds."""
        for path in gp.mailer_files(self.work):
            if os.path.exists(path):
                os.remove(path)
        full = {"PATH": "/usr/bin:/bin", "TZ": "UTC", "TOVANEL_SETTINGS": self.settings, "TEMP": self.temp}
        full.update(env)
        reader, writer = os.pipe()
        with os.fdopen(writer, "wb", buffering=0) as pipe:
            child = subprocess.Popen([gp.GATEWAY], stdin=reader, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     cwd=self.work, env=full)
            os.close(reader)
            offered = []

            def feed():
                try:
                    for piece in pieces(body, rng):
                        pipe.write(piece)
                        while not pipe_is_empty(writer) and child.poll() is None:
                            os.sched_yield()
                        offered.append(len(piece))
                except BrokenPipeError:
                    pass

            feeder = threading.Thread(target=feed, daemon=True)
            feeder.start()
            stdout, stderr = child.communicate(timeout=120)
            feeder.join(timeout=120)
        self.assertEqual(sum(offered), len(body), "the whole body was taken")
        completed = subprocess.CompletedProcess(child.args, child.returncode, stdout, stderr)
        self.assertEqual(child.returncode, 0, stderr)
        return gp.Run(self, completed, len(body))

    def outcome(self, run):
        """What a run left, in terms that do not depend on the second it ran: the record, the kept files (stored
        name, -attachname, bytes, in order) and the log lines after the message file's name."""
        message = os.path.join(self.temp, self.message_name(run))
        logs = []
        for line in run.stderr.decode(errors="replace").splitlines():
            prefix = "tovanel: %s: " % message
            self.assertTrue(line.startswith(prefix), "each log line names the message file: %r" % line)
            logs.append(line[len(prefix):])
        files = []
        for path, attach_name in self.attachments(run):
            with open(path, "rb") as f:
                files.append((os.path.basename(path).decode(), attach_name, f.read()))
        return self.record(run), files, logs

    def check(self, vector, record, files, logs):
        reading = READINGS.get((vector.source, vector.name))
        items = PLAIN.get(vector.name, vector.items) if vector.source == "busboy" else vector.items
        if reading and reading.items is not None:
            items = reading.items
        want_logs = reading.logs if reading else []
        self.assertEqual(len(logs), len(want_logs), logs)
        for line, pattern in zip(logs, want_logs):
            self.assertRegex(line, "^%s$" % pattern)
        if vector.rejected:
            cut_line = re.search(rb"(^|\n)Tovanel-Cut = kept \d+ of %d bytes \r\n$" % len(vector.body), record)
            self.assertTrue(record.startswith(b"Input = ") or cut_line or logs,
                            "a body the peer rejects is recorded raw, cut with its cut line, or logged")
        if items == RAW:
            self.assertEqual(record, b"Input = " + vector.body.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
                             + b"\r\n")
            self.assertEqual(files, [])
            return
        if items == CUT:
            self.assertRegex(record, rb"^(.* \r\n)*Tovanel-Cut = kept \d+ of %d bytes \r\n$" % len(vector.body))
            return
        want_record, kept = b"", []
        for item in items:
            if isinstance(item, Field):
                want_record += record_line(item.name, item.value)
            elif isinstance(item, BrokenFile):
                want_record += record_line(item.name, item.filename + b" (%d bytes, broken off, not kept)" % item.size)
            else:
                kept.append(item)
        lines = record.split(b"\r\n")
        files_seen = []
        for line in lines[:-1]:
            found = re.fullmatch(rb"(.*) = (.*) \((\d+) bytes\) ", line)
            if found and len(files_seen) < len(kept):
                item = kept[len(files_seen)]
                sent = found.group(2)
                self.assertEqual(found.group(1), item.name)
                # busboy gives a file's base name, python-multipart and the
                # gateway's record the name as sent.
                self.assertIn(item.filename, (sent, base_name(sent)) if "preservePath" not in vector.options
                              else (sent,))
                self.assertEqual(int(found.group(3)), len(item.data))
                files_seen.append(line)
        self.assertEqual(len(files_seen), len(kept), record)
        self.assertEqual(b"".join(line + b"\r\n" for line in lines[:-1] if line not in files_seen), want_record)
        self.assertEqual(len(files), len(kept))
        for (stored, attach_name, data), item in zip(files, kept):
            self.assertEqual(data, item.data, "the file's bytes, unchanged")
            self.assertRegex(stored, r"^[A-Za-z0-9_][A-Za-z0-9._-]*$", "a safe stored name")
            self.assertEqual(attach_name.decode() if attach_name else stored, base_name(item.filename).decode(),
                             "mailed under the visitor's base name")

    def test_each_vector_whole_and_in_pieces(self):
        print("seed %d" % self.seed)
        rng = random.Random(self.seed)
        passed = set()
        for vector in self.vectors:
            with self.subTest(source=vector.source, vector=vector.name):
                self.fresh()
                env = {"REQUEST_METHOD": "POST", "CONTENT_TYPE": "multipart/form-data; boundary=" + vector.boundary,
                       "CONTENT_LENGTH": str(len(vector.body))}
                whole = self.outcome(self.run_gateway(env, vector.body))
                self.check(vector, *whole)
                self.fresh()
                in_pieces = self.outcome(self.run_in_pieces(env, vector.body, rng))
                self.assertEqual(in_pieces, whole, "in small pieces as whole")
                passed.add(vector.source + vector.name)
        print("\n| from | vector | verdict | this run |\n| --- | --- | --- | --- |")
        for vector in self.vectors:
            print("| %s | `%s` | %s | %s |" % (vector.source, vector.name, verdict_of(vector),
                                              "holds" if vector.source + vector.name in passed else "FAILED"))

    def test_the_reliability_page_lists_each_vector_with_its_verdict(self):
        with open(os.path.join(REPOSITORY, "docs", "reliability.md")) as f:
            rows = re.findall(r"^\| (python-multipart|busboy) \| `([^`]+)` \| ([a-z ]+) \|", f.read(), re.M)
        self.assertEqual(sorted(rows), sorted((v.source, v.name, verdict_of(v)) for v in self.vectors))


def main():
    if TARGET.name == "wine":
        sys.exit("multipart_vectors_test.py: the vectors run against the POSIX build")
    try:
        VectorTest.vectors = python_multipart_vectors(fetch_python_multipart()) + busboy_vectors(fetch_busboy())
    except FetchFailed as failed:
        if failed.unreachable and not os.environ.get("CI"):
            print("SKIPPED: the package registry cannot be reached (%s); CI fails here instead" % failed)
            sys.exit(SKIP_STATUS)
        sys.exit("multipart_vectors_test.py: the vectors cannot be fetched: %s" % failed)
    VectorTest.seed = int(os.environ.get("TOVANEL_VECTOR_SEED") or random.SystemRandom().randrange(1 << 32))
    gp.main("GATEWAY", "RECORDING_BLAT")


if __name__ == "__main__":
    main()
