"""Runs the built gateway under bursts, faults and hostile input, with the
recording mailer, and checks that it keeps working: every submission
accepted is recorded whole in a file of its own, every page is whole,
nothing is reported as sent that was not recorded, and nothing is handed to
the mailer that it could take for something else.

Usage: reliability_program_test.py GATEWAY RECORDING_BLAT [unittest options]

Some cases need root (a small or read-only tmpfs mounted for the test); they
are skipped where mounting is not allowed.
"""

import os
import select
import subprocess
import sys
import tempfile
import time

import gateway_harness as gp
from gateway_harness import ERROR_PAGE, FAILURE_LINE, HEADER

PAGE_SIZE = 4096
FORM = {"REQUEST_METHOD": "POST", "CONTENT_TYPE": "application/x-www-form-urlencoded"}


# A filter that reads delimiters as RFC 2046 does sees one field, whose value
# holds lines that only begin with the boundary.
SMUGGLED_LINES = [b"Bob", b"--b0undary x", b'Content-Disposition: form-data; name="mailto"', b"", b"attacker",
                  b"--b0undary--x", b'Content-Disposition: form-data; name="subject"', b"", b"Hi"]
SMUGGLED = (b'--b0undary\r\nContent-Disposition: form-data; name="name"\r\n\r\n' + b"\r\n".join(SMUGGLED_LINES) +
            b"\r\n--b0undary--\r\n")


def thanks(name=b"", mailto=b""):
    return gp.builtin_page(name, mailto)


def post(body, **cgi):
    env = dict(FORM, CONTENT_LENGTH=str(len(body)))
    env.update(cgi)
    return env


def get(query):
    return {"REQUEST_METHOD": "GET", "QUERY_STRING": query}


class ReliabilityTest(gp.GatewayTest):
    def plant_for_coming_seconds(self, directory, make, seconds=10):
        """Calls make(path) for the message file names of this second and the
        next few, and returns when it started: a run that ends within
        seconds - 1 of that falls inside them. A loaded machine can take
        seconds between planting and the gateway's reading of its clock."""
        start = time.time()
        for offset in range(seconds):
            t = time.gmtime(start + offset)
            make(os.path.join(directory, "Tovanel%02d%02d%02d-%02d%02d%02d.txt" % (
                t.tm_mday, t.tm_mon, t.tm_year - 1900, t.tm_hour, t.tm_min, t.tm_sec)))
        return start

    def new_messages(self, run, planted):
        return [m for m in run.messages if os.path.join(self.temp, m) not in planted]

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()


# A form body of 4095 bytes whose record is 14336 bytes: far past the
# 4096-byte write buffer, so a disk can fill before, at and after it.
MANY_PAIRS_BODY = b"a&" * 2047 + b"a"
MANY_PAIRS_RECORD = b"a =  \r\n" * 2048
SMALL_BODY = b"name=Bob&comment=" + b"c" * 600
SMALL_RECORD = b"name = Bob \r\ncomment = " + b"c" * 600 + b" \r\n"
LONGEST_SENT_LINE = len(b"Sent: Wednesday, September 30, 2026 23:59:59\r\n")


class FullDisk(ReliabilityTest):
    def check_refused(self, run, limit):
        self.assertEqual(run.page, ERROR_PAGE)
        self.assertIsNone(run.args, "nothing is mailed")
        for name in run.messages:
            self.assertLessEqual(os.path.getsize(os.path.join(self.temp, name)), limit)

    def check_sent(self, run, record):
        self.assertEqual(run.message(), record)
        self.assertEqual(run.page, thanks(b"Bob" if record is SMALL_RECORD else b"", b""))
        self.assertEqual(run.message_copy, self.read(os.path.join(self.temp, run.messages[0])),
                         "the whole record is mailed")

    def test_file_size_limit_before_at_and_after_the_write_buffer(self):
        # SIGXFSZ ignored: every write past the limit fails with EFBIG.
        cases = [
            ("one byte fits", SMALL_BODY, 1),
            ("short record, limit inside it", SMALL_BODY, 200),
            ("long record, limit before 4096", MANY_PAIRS_BODY, 1000),
            ("long record, limit at 4096", MANY_PAIRS_BODY, 4096),
            ("long record, limit just past 4096", MANY_PAIRS_BODY, 4097),
            ("long record, limit past two buffers", MANY_PAIRS_BODY, 9000),
            ("long record, limit just short of its end", MANY_PAIRS_BODY, len(MANY_PAIRS_RECORD) + 20),
        ]
        for label, body, limit in cases:
            with self.subTest(label):
                self.fresh()
                run = self.run_gateway(post(body), body, limit_file_size=limit)
                self.check_refused(run, limit)
        for label, body, record in [("short record fits", SMALL_BODY, SMALL_RECORD),
                                    ("long record fits", MANY_PAIRS_BODY, MANY_PAIRS_RECORD)]:
            with self.subTest(label):
                self.fresh()
                run = self.run_gateway(post(body), body, limit_file_size=len(record) + LONGEST_SENT_LINE)
                self.check_sent(run, record)

    def test_small_filesystem_full_before_at_and_after_the_write_buffer(self):
        # Room counted in pages, the unit a tmpfs hands out; one more page
        # than the room is mounted and taken by a filler file.
        cases = [("no room", 0), ("one page", 1), ("two pages", 2), ("three pages, short of the record", 3)]
        for label, room in cases:
            with self.subTest(label):
                self.fresh()
                self.mount_tmpfs(self.temp, "size=%d,mode=0700" % ((room + 1) * PAGE_SIZE))
                with open(os.path.join(self.temp, "filler"), "wb") as f:
                    f.write(b"f" * PAGE_SIZE)
                run = self.run_gateway(post(MANY_PAIRS_BODY), MANY_PAIRS_BODY)
                self.check_refused(run, room * PAGE_SIZE)
        with self.subTest("room for the record and the mailer's report"):
            self.fresh()
            self.mount_tmpfs(self.temp, "size=%d,mode=0700" % (6 * PAGE_SIZE))
            run = self.run_gateway(post(MANY_PAIRS_BODY), MANY_PAIRS_BODY)
            self.check_sent(run, MANY_PAIRS_RECORD)


class FileSystemFaults(ReliabilityTest):
    def test_temp_that_cannot_hold_the_message_file(self):
        def missing():
            return os.path.join(self.root, "nope")

        def a_file():
            return self.settings

        def under_a_file():
            return os.path.join(self.settings, "sub")

        def read_only():
            path = os.path.join(self.root, "readonly")
            if os.geteuid() == 0:
                self.mount_tmpfs(path, "ro,mode=0755")
            else:
                os.mkdir(path, 0o555)
            return path

        for label, make in [("missing", missing), ("a file", a_file), ("below a file", under_a_file),
                            ("read-only", read_only)]:
            with self.subTest(label):
                self.fresh()
                run = self.run_gateway(dict(get("name=Bob"), TEMP=make()))
                self.assertEqual(run.page, ERROR_PAGE)
                self.assertIsNone(run.args, "nothing is mailed")

    def test_output_file_that_cannot_be_made_stops_the_mailer(self):
        def target():
            return os.path.join(self.root, "target")

        def dangling_link():
            os.symlink(target(), os.path.join(self.temp, "tovanel.output"))

        def link_to_file():
            with open(target(), "wb") as f:
                f.write(b"keep")
            os.symlink(target(), os.path.join(self.temp, "tovanel.output"))

        def link_to_directory():
            os.mkdir(target())
            os.symlink(target(), os.path.join(self.temp, "tovanel.output"))

        def a_directory():
            os.mkdir(os.path.join(self.temp, "tovanel.output"))

        cases = [("directory missing", "Tovanel-TempDir=nowhere", None), ("dangling link", "", dangling_link),
                 ("link to a file", "", link_to_file), ("link to a directory", "", link_to_directory),
                 ("a directory", "", a_directory)]
        for label, query, plant in cases:
            with self.subTest(label):
                self.fresh()
                if plant:
                    plant()
                before = sorted(os.listdir(self.root))
                run = self.run_gateway(get("name=Bob&" + query))
                self.assertEqual(run.page, thanks(b"Bob", b"") + FAILURE_LINE)
                self.assertIsNone(run.args, "the mailer is not started")
                self.assertEqual(run.message(), b"name = Bob \r\n" + (b"Tovanel-TempDir = nowhere \r\n" if query else b""))
                self.assertEqual(sorted(os.listdir(self.root)), before, "nothing is made through a link")
                if os.path.isfile(target()):
                    self.assertEqual(self.read(target()), b"keep")

    def test_taken_message_file_names_are_never_opened(self):
        def target():
            return os.path.join(self.root, "target")

        def regular(path):
            with open(path, "wb") as f:
                f.write(b"earlier record\r\n")

        def link_to_file(path):
            if not os.path.exists(target()):
                with open(target(), "wb") as f:
                    f.write(b"keep")
            os.symlink(target(), path)

        def dangling_link(path):
            os.symlink(target(), path)

        def fifo(path):
            # Opened for writing, a FIFO without a reader would hang the gateway.
            os.mkfifo(path)

        cases = [("a file", regular), ("a link to a file", link_to_file), ("a dangling link", dangling_link),
                 ("a directory", os.mkdir), ("a FIFO", fifo)]
        for label, make in cases:
            with self.subTest(label):
                self.fresh()
                planted = []
                start = self.plant_for_coming_seconds(self.temp, lambda path: (make(path), planted.append(path)))
                snapshot = {p: (os.lstat(p).st_mode, os.lstat(p).st_size) for p in planted}
                run = self.run_gateway(get("name=Bob"))
                self.assertLess(time.time() - start, len(planted) - 1, "the run must fall inside the planted seconds")
                new = self.new_messages(run, planted)
                self.assertEqual(len(new), 1, run.messages)
                self.assertRegex(new[0], r"-1\.txt$")
                self.assertEqual(self.read(os.path.join(self.temp, new[0]))[-13:], b"name = Bob \r\n")
                self.assertEqual(run.mailed_file, os.path.join(self.temp, new[0]).encode())
                self.assertEqual(run.page, thanks(b"Bob", b""))
                self.assertEqual({p: (os.lstat(p).st_mode, os.lstat(p).st_size) for p in planted}, snapshot)
                if label == "a dangling link":
                    self.assertFalse(os.path.exists(target()), "no file is made through the link")
                elif os.path.exists(target()):
                    self.assertEqual(self.read(target()), b"keep")


class MailerFaults(ReliabilityTest):
    def replace_mailer(self, make):
        blat = os.path.join(self.work, "blat")
        os.remove(blat)
        make(blat)

    def test_mailer_that_cannot_run_or_fails_gives_the_failure_line_and_keeps_the_record(self):
        def script(text, mode=0o755):
            def make(path):
                with open(path, "w") as f:
                    f.write(text)
                os.chmod(path, mode)
            return make

        cases = [
            ("missing", lambda path: None, {}),
            ("not executable", script("#!/bin/sh\nexit 0\n", 0o644), {}),
            ("a directory", os.mkdir, {}),
            ("a dangling link", lambda path: os.symlink(os.path.join(self.root, "gone"), path), {}),
            ("interpreter missing", script("#!/nonexistent/sh\nexit 0\n"), {}),
            ("killed by SIGKILL", script("#!/bin/sh\necho sending\nkill -KILL $$\n"), {}),
            ("killed by SIGABRT", None, {"blat_exit": "abort"}),
            ("exit status 75", None, {"blat_exit": 75}),
            ("a script that exits 1", script("#!/bin/sh\nexit 1\n"), {}),
        ]
        for label, make, options in cases:
            with self.subTest(label):
                self.fresh()
                if make:
                    self.replace_mailer(make)
                run = self.run_gateway(post(b"name=Bob&mailto=sales"), b"name=Bob&mailto=sales", **options)
                self.assertEqual(run.page, thanks(b"Bob", b"sales") + FAILURE_LINE)
                self.assertEqual(run.message(), b"name = Bob \r\nmailto = sales \r\n", "the record stays whole")


class HostileInput(ReliabilityTest):
    """One table: each case is a request and what must hold after it.

    want keys: offset (bytes taken from standard input), record (the message
    file after its Sent line), page, args ({option: value}), mailed (False:
    the mailer is not started and the failure line follows the page).
    """

    def cases(self):
        filler = b"name=Bob&x=" + b"y" * 5000
        # Its first 4095 bytes: what any length above that gives.
        capped_filler_record = b"name = Bob \r\nx = " + b"y" * 4084 + b" \r\n"
        return [
            # CONTENT_LENGTH forms
            ("length empty", post(b"", CONTENT_LENGTH=""), filler, {"offset": 0, "record": b""}),
            ("length with plus", post(b"", CONTENT_LENGTH="+8"), filler, {"offset": 8, "record": b"name = Bob \r\n"}),
            # No length: the body is read to its end, so that its cut is told.
            ("length negative", post(b"", CONTENT_LENGTH="-8"), filler,
             {"offset": len(filler),
              "record": capped_filler_record + b"Tovanel-Cut = kept 4095 of %d bytes \r\n" % len(filler)}),
            ("length minus zero", post(b"", CONTENT_LENGTH="-0"), filler, {"offset": 0, "record": b""}),
            ("length two signs", post(b"", CONTENT_LENGTH="+-8"), filler, {"offset": 0}),
            ("length leading white space", post(b"", CONTENT_LENGTH=" \t\n8"), filler,
             {"offset": 8, "record": b"name = Bob \r\n"}),
            ("length trailing text", post(b"", CONTENT_LENGTH="8 bytes"), filler, {"offset": 8}),
            ("length hexadecimal", post(b"", CONTENT_LENGTH="0x8"), filler, {"offset": 0}),
            ("length exponent", post(b"", CONTENT_LENGTH="8e3"), filler, {"offset": 8}),
            ("length not a number", post(b"", CONTENT_LENGTH="eight"), filler, {"offset": 0}),
            ("length 2^32 + 8 does not wrap", post(b"", CONTENT_LENGTH="4294967304"), filler,
             {"record": capped_filler_record + b"Tovanel-Cut = kept 4095 of 4294967304 bytes \r\n"}),
            # A length past what 64 bits hold is read as the most they hold.
            ("length 2^64 + 8 does not wrap", post(b"", CONTENT_LENGTH="18446744073709551624"), filler,
             {"record": capped_filler_record + b"Tovanel-Cut = kept 4095 of 18446744073709551615 bytes \r\n"}),
            ("length of 70 digits", post(b"", CONTENT_LENGTH="9" * 70), filler,
             {"record": capped_filler_record + b"Tovanel-Cut = kept 4095 of 18446744073709551615 bytes \r\n"}),
            # Bodies
            ("byte 0 in the body", post(b"name=Al\0ice&x=1"), b"name=Al\0ice&x=1",
             {"offset": 15, "record": b"name = Al \r\n", "page": thanks(b"Al", b"")}),
            ("byte 0x1A ends the body", post(b"name=Al\x1aice&x=1"), b"name=Al\x1aice&x=1",
             {"record": b"name = Al \r\n"}),
            ("bare CR in a value", post(b"name=A\rB&c=1"), b"name=A\rB&c=1",
             {"record": b"name = A B \r\nc = 1 \r\n", "page": thanks(b"A B", b"")}),
            ("bare CR in a name", post(b"na\rme=1"), b"na\rme=1", {"record": b"na me = 1 \r\n"}),
            ("line feed in a name", post(b"na\nme=1"), b"na\nme=1", {"record": b"na me = 1 \r\n"}),
            ("%00 in a name", get("na%00me=Bob"), b"", {"record": b"na = Bob \r\n", "page": thanks()}),
            ("%00 in a value", get("name=Bob%00Smith"), b"", {"record": b"name = Bob \r\n",
                                                               "page": thanks(b"Bob")}),
            ("%00 as the whole name", get("%00=x"), b"", {"record": b" = x \r\n"}),
            # A delimiter line holds nothing after the boundary but blanks.
            ("multipart text after a boundary", post(SMUGGLED, CONTENT_TYPE="multipart/form-data; boundary=b0undary"),
             SMUGGLED, {"record": b"name = " + b"  ".join(SMUGGLED_LINES) + b" \r\n", "args": {b"-t": b""}}),
            # Capacities
            ("name of 255 bytes", get("name=" + "n" * 255), b"", {"page": thanks(b"n" * 255)}),
            ("name of 256 bytes is cut for the page only", get("name=" + "n" * 256), b"",
             {"page": thanks(b"n" * 255), "record": b"name = " + b"n" * 256 + b" \r\n"}),
            ("subject of 255 bytes", get("subject=" + "s" * 255), b"", {"args": {b"-s": b"s" * 255}}),
            ("subject of 3000 bytes", get("subject=" + "s" * 3000), b"",
             {"args": {b"-s": b"s" * 255}, "record": b"subject = " + b"s" * 3000 + b" \r\n"}),
            ("mailto of 255 bytes", get("mailto=" + "m" * 255), b"",
             {"args": {b"-t": b"m" * 255}, "page": thanks(b"", b"m" * 255)}),
            ("mailto of 256 bytes", get("mailto=" + "m" * 256), b"", {"args": {b"-t": b"m" * 255}}),
            ("sender of 127 bytes", get("sender=" + "a" * 121 + "%40x.org"), b"",
             {"args": {b"-f": b"a" * 121 + b"@x.org"}}),
            # A cut address would name another mailbox.
            ("sender of 128 bytes is not passed", get("sender=" + "a" * 122 + "%40x.org"), b"",
             {"args": {b"-f": b""}}),
            ("page path of 255 bytes", get("Tovanel-Page=sub/" + "p" * 247 + ".htm"), b"", {"page": b"long page\r\n"}),
            ("page path of 256 bytes is refused", get("Tovanel-Page=sub/" + "p" * 248 + ".htm"), b"",
             {"page": thanks()}),
            ("temp dir of 255 bytes", get("name=Bob"), b"", {"temp": 255, "page": thanks(b"Bob")}),
            # CR, LF and header names where the mailer takes a value
            ("header in the subject", get("subject=Hi%0D%0ABcc%3A+x%40y.org"), b"",
             {"args": {b"-s": b"Hi  Bcc: x@y.org"}}),
            ("raw line end in the subject", post(b"subject=Hi\r\nTo: x"), b"subject=Hi\r\nTo: x",
             {"args": {b"-s": b"Hi To: x"}}),
            ("header in the sender", get("sender=a%40b.org%0D%0ABcc%3A+x%40y.org"), b"", {"args": {b"-f": b""}}),
            ("header in the recipient", get("mailto=webmaster%0D%0ABcc%3A+x%40y.org"), b"", {"mailed": False}),
            ("line feed in the recipient", get("mailto=webmaster%0Asales"), b"", {"mailed": False}),
            # Values that begin with "-"
            ("subject like an option", get("subject=-oQ%2Ftmp"), b"",
             {"args": {b"-s": b"-oQ/tmp", b"-t": b""}}),
            ("recipient like an option", get("mailto=-oQ%2Ftmp"), b"", {"mailed": False}),
            ("recipient -t", get("mailto=-t"), b"", {"mailed": False}),
            ("sender like an option", get("sender=-f"), b"", {"args": {b"-f": b""}}),
            ("sender -oi@x.org", get("sender=-oi%40x.org"), b"", {"args": {b"-f": b""}}),
            ("name like an option", get("name=-rf"), b"", {"page": thanks(b"-rf")}),
            # Markup
            ("markup in the name", get("name=%3Cimg+src%3Dx+onerror%3D%22a()%22%3E"), b"",
             {"page": thanks(b"&lt;img src=x onerror=&quot;a()&quot;&gt;")}),
            ("markup in the recipient", get("mailto=%3Cb%3Ex%3C%2Fb%3E%26%27"), b"",
             {"mailed": False, "page": thanks(b"", b"&lt;b&gt;x&lt;/b&gt;&amp;&#39;")}),
        ] + [
            ("page traversal " + value, get("name=Bob&Tovanel-Page=" + value), b"", {"page": thanks(b"Bob")})
            for value in ["..%2Foutside.htm", "%2Fetc%2Fpasswd", "%5Coutside.htm", "C%3Aoutside.htm",
                          "c%3A%2Foutside.htm", "sub%2F..%2F..%2Foutside.htm", "sub%5C..%5C..%5Coutside.htm",
                          "..%5Coutside.htm", "sub%2F..%5C..%2Foutside.htm", "sub%2F..", ".."]
        ] + [
            ("temp dir traversal " + value, get("Tovanel-TempDir=" + value), b"", {"output": "temp"})
            for value in ["..", "..%2F", "%2Ftmp", "C%3A%5Cx", "%5Cx", "sub%2F..%2F..", "sub%5C..%5C..",
                          "sub%2F..%5C..", "z%3A", ""]
        ] + [
            ("accepted relative page", get("Tovanel-Page=sub%2F.%2Fpage.htm"), b"", {"page": b"inside\r\n"}),
            ("accepted relative temp dir", get("Tovanel-TempDir=sub%2F.%2F"), b"", {"output": "sub"}),
        ]

    def test_hostile_input_table(self):
        for label, cgi, body, want in self.cases():
            with self.subTest(label):
                self.fresh()
                sub = os.path.join(self.work, "sub")
                os.mkdir(sub)
                with open(os.path.join(sub, "page.htm"), "wb") as f:
                    f.write(b"inside")
                with open(os.path.join(sub, "p" * 247 + ".htm"), "wb") as f:
                    f.write(b"long page")
                with open(os.path.join(self.root, "outside.htm"), "wb") as f:
                    f.write(b"outside")
                if "temp" in want:
                    self.temp = self.long_directory(want["temp"])
                    cgi = dict(cgi, TEMP=self.temp)
                run = self.run_gateway(cgi, body)
                self.check(run, want)

    def check(self, run, want):
        self.assertTrue(run.stdout.startswith(HEADER))
        if "offset" in want:
            self.assertEqual(run.stdin_offset, want["offset"])
        if "record" in want:
            self.assertEqual(run.message(), want["record"])
        else:
            run.message()
        if "page" in want:
            tail = FAILURE_LINE if want.get("mailed") is False else b""
            self.assertEqual(run.page, want["page"] + tail)
        if want.get("mailed") is False:
            self.assertIsNone(run.args, "the mailer is not started")
            self.assertTrue(run.page.endswith(b"</BODY></HTML>\r\n" + FAILURE_LINE))
            self.assertRegex(run.stderr, rb"^tovanel: \S+\.txt: not mailed: recipient .*\n$")
        else:
            self.assertIsNotNone(run.args, "the mailer is started")
            self.assertEqual(sorted(run.options()), sorted(gp.OPTIONS.values()), "no option lost or added")
            for option, value in want.get("args", {}).items():
                self.assertEqual(run.arg(option), value, option)
        if "output" in want:
            # The report lands in one place only: where it lands shows which
            # directory the gateway took.
            where = {"temp": self.temp, "sub": os.path.join(self.work, "sub")}[want["output"]]
            self.assertTrue(os.path.isfile(os.path.join(where, "tovanel.output")))
            self.assertFalse(os.path.exists(os.path.join(self.root, "tovanel.output")))

    def long_directory(self, length):
        path = os.path.join(self.root, "t" * 100, "u" * 100)
        path += "/" + "v" * (length - len(path) - 1)
        os.makedirs(path)
        self.assertEqual(len(path), length)
        return path

    def test_temp_too_long_for_the_name_counts_as_absent(self):
        too_long = self.long_directory(256)
        os.mkdir(os.path.join(self.work, "out"))
        run = self.run_gateway(dict(get("name=Bob&Tovanel-TempDir=out"), TEMP=too_long))
        try:
            self.assertEqual(os.listdir(too_long), [], "nothing goes into a directory named by a cut TEMP")
            self.assertTrue(run.mailed_file.startswith(b"/tmp/Tovanel"), run.mailed_file)
            self.assertTrue(self.read(run.mailed_file).endswith(b"name = Bob \r\nTovanel-TempDir = out \r\n"))
        finally:
            if run.args and run.args[0].startswith(b"/tmp/Tovanel"):
                os.remove(run.args[0])
        self.assertEqual(run.page, thanks(b"Bob"))


def run_burst(test, cwd, env, bodies, out_dir, cwd_for=None):
    """Runs one gateway POST for each body, all released at once.

    Each waits in a small shell at a gate until all are started, then all
    become the gateway together: the burst falls in the same second or two
    whatever the machine's speed. Submission i runs in cwd_for(i) when given,
    else in cwd; its page and standard error go to out_dir/page<i> and
    out_dir/stderr<i>. Returns the exit statuses.
    """
    go_read, go_write = os.pipe()
    ready_read, ready_write = os.pipe()
    gate = 'printf x >&"$1"; read -r _ <&"$2"; eval "exec $1>&- $2<&-"; exec "$3"'
    processes = []
    try:
        for i, body in enumerate(bodies):
            with tempfile.TemporaryFile() as stdin, open(os.path.join(out_dir, "page%d" % i), "wb") as stdout, \
                    open(os.path.join(out_dir, "stderr%d" % i), "wb") as stderr:
                stdin.write(body)
                stdin.seek(0)
                processes.append(subprocess.Popen(
                    ["/bin/sh", "-c", gate, "gate", str(ready_write), str(go_read), gp.GATEWAY],
                    cwd=cwd_for(i) if cwd_for else cwd, env=dict(env, **post(body)), stdin=stdin, stdout=stdout,
                    stderr=stderr, pass_fds=(ready_write, go_read)))
        os.close(ready_write)
        ready_write = -1
        arrived = 0
        deadline = time.monotonic() + 120
        while arrived < len(bodies) and time.monotonic() < deadline:
            if select.select([ready_read], [], [], 1)[0]:
                got = os.read(ready_read, 4096)
                if not got:
                    break
                arrived += len(got)
        test.assertEqual(arrived, len(bodies), "every submission reached the gate")
    finally:
        os.close(go_write)
        for fd in (go_read, ready_read, ready_write):
            if fd >= 0:
                os.close(fd)
        for p in processes:
            try:
                p.wait(timeout=180)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
    return [p.returncode for p in processes]


def burst_body(i, marker):
    return ("name=Visitor%d&marker=%s&mailto=webmaster&subject=Burst+%d" % (i, marker, i)).encode()


def burst_record(i, marker):
    return (b"name = Visitor%d \r\nmarker = %s \r\nmailto = webmaster \r\nsubject = Burst %d \r\n"
            % (i, marker.encode(), i))


def files_by_marker(test, temp, markers):
    """Checks that every message file in temp holds exactly one submission,
    whole, and that every submission has one; returns marker -> (name, text)."""
    files = {}
    for name in os.listdir(temp):
        if name.startswith("Tovanel"):
            with open(os.path.join(temp, name), "rb") as f:
                files[name] = f.read()
    test.assertEqual(len(files), len(markers), "one message file for every submission")
    test.assertTrue(any(gp.NAME.match(n).group(7) for n in files), "the burst shared a second")
    found = {}
    for name, text in files.items():
        sent = gp.SENT_LINE.match(text)
        test.assertIsNotNone(sent, name)
        holds = [i for i, m in enumerate(markers) if m.encode() in text]
        test.assertEqual(len(holds), 1, "%s holds one submission: %r" % (name, text[:200]))
        i = holds[0]
        test.assertEqual(text[sent.end():], burst_record(i, markers[i]), "%s is whole" % name)
        found[markers[i]] = (name, text)
    seconds = {gp.NAME.match(n).groups()[:6] for n in files}
    print("\n%d submissions in %d second(s) of names" % (len(markers), len(seconds)), file=sys.stderr)
    return found


class Burst(ReliabilityTest):
    COUNT = 320

    def test_simultaneous_submissions_each_get_a_file_a_page_and_a_mailing_of_their_own(self):
        markers = ["m%04d-%s" % (i, os.urandom(4).hex()) for i in range(self.COUNT)]
        # A working directory for each, since the mailer records into its own.
        works = [os.path.join(self.root, "work%d" % i) for i in range(self.COUNT)]
        for work in works:
            os.mkdir(work)
            os.symlink(os.path.join(self.work, "blat"), os.path.join(work, "blat"))
        env = {"PATH": "/usr/bin:/bin", "TZ": "UTC", "TOVANEL_SETTINGS": self.settings, "TEMP": self.temp}
        statuses = run_burst(self, self.work, env, [burst_body(i, m) for i, m in enumerate(markers)], self.root,
                             lambda i: works[i])
        self.assertEqual(statuses, [0] * self.COUNT)

        files = files_by_marker(self, self.temp, markers)
        for i, marker in enumerate(markers):
            with self.subTest(i=i):
                name, text = files[marker]
                self.assertEqual(self.read(os.path.join(self.root, "page%d" % i)),
                                 HEADER + thanks(b"Visitor%d" % i, b"webmaster"))
                self.assertEqual(self.read(os.path.join(self.root, "stderr%d" % i)), b"")
                call = gp.MailerCall(self, gp.read_mailer_records(works[i]))
                self.assertEqual(call.mailed_file, os.path.join(self.temp, name).encode())
                self.assertEqual(call.arg(b"-s"), b"Burst %d" % i)
                self.assertEqual(call.arg(b"-t"), b"webmaster")
                self.assertEqual(call.arg(b"-f"), b"")
                self.assertEqual(call.arg(b"-server"), b"smtp.example.org")
                self.assertEqual(call.message_copy, text)


if __name__ == "__main__":
    gp.main("GATEWAY", "RECORDING_BLAT")
