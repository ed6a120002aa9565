"""The program tests' harness: runs the built gateway as a web server would,
with the recording mailer (tests/fixtures/recording_blat.cpp) in its working
directory, and reads back the page it sent, the message file it left and what
the mailer recorded of its call (its arguments, a copy of the message file,
its environment, standard input and descriptors); the mailer ends as the file
blat-exit there orders.

With TOVANEL_TARGET=wine the programs are the Windows builds, run under Wine
(gateway_target.py says how paths, settings and the environment differ).

A test script names the programs its command line gives and runs its tests
with main().
"""

import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

import gateway_target
import settings_file

# The programs under test, as main() takes them from the command line.
GATEWAY = None
RECORDING_BLAT = None
BLAT = None
TARGET = gateway_target.from_environment()

HEADER = b"Content-type: text/html\r\n\r\n"
FAILURE_LINE = b"<H1>Error calling blat ...</H1>"
ERROR_PAGE = (b"<HEAD><TITLE>Server file I/O error</TITLE></HEAD>\r\n"
              b"<BODY>The information you supplied could not be\r\n"
              b"accepted due to a file I/O error at the server.</BODY></HTML>\r\n")
SENT_LINE = re.compile(rb"Sent: (Sunday|Monday|Tuesday|Wednesday|Thursday|Friday|Saturday), "
                       rb"(January|February|March|April|May|June|July|August|September|October|"
                       rb"November|December) (\d\d), (\d{4}) (\d\d):(\d\d):(\d\d)\r\n")
MONTHS = [b"January", b"February", b"March", b"April", b"May", b"June", b"July",
          b"August", b"September", b"October", b"November", b"December"]
REPORT = b"recording blat: 9 arguments" + TARGET.line_end
NAME = re.compile(r"Tovanel(\d\d)(\d\d)(\d{2,3})-(\d\d)(\d\d)(\d\d)(-\d+)?\.txt$")


# Characters a log line shows as "?" beside the controls: they reorder or
# break the text around them.
HIDDEN_MARKS = {0x061C, 0x200E, 0x200F, 0x2028, 0x2029, 0xFEFF, *range(0x202A, 0x202F), *range(0x2066, 0x206A)}


def utf8_length(text, at):
    """The length of the valid UTF-8 sequence at `at`, or 0."""
    lead = text[at]
    if lead < 0x80:
        return 1
    size = 2 if 0xC2 <= lead <= 0xDF else 3 if 0xE0 <= lead <= 0xEF else 4 if 0xF0 <= lead <= 0xF4 else 0
    if not size or at + size > len(text):
        return 0
    try:
        text[at:at + size].decode("utf-8")
    except UnicodeDecodeError:
        return 0
    return size


def shown(text):
    """Visitor text as a log line shows it: quoted, at most 80 bytes cut between characters, then "..." when
    cut; controls, DEL, quote, backslash, invalid UTF-8 and the hidden marks each as one "?"."""
    out, at = bytearray(b'"'), 0
    while at < len(text):
        size = utf8_length(text, at)
        step = size or 1
        if at + step > 80:
            break
        char = text[at:at + step]
        point = ord(char.decode("utf-8")) if size else None
        hidden = point is None or point < 0x20 or 0x7F <= point <= 0x9F or point in HIDDEN_MARKS
        out += b"?" if hidden or char in (b'"', b"\\") else char
        at += step
    out += b'"'
    return bytes(out) + (b"..." if at < len(text) else b"")


def builtin_page(name, mailto):
    return (b"<HEAD><TITLE>Submitted OK</TITLE></HEAD>\r\n"
            b"<BODY><CENTER><H1>Thank you " + name + b".</H1><P>\r\n"
            b"Your message has been sent to " + mailto + b"<p><hr><p>\r\n"
            b"</CENTER><H6><I>Using <A HREF=\"" + HOME_PAGE + b"\">Tovanel 2.0</A></I></H6>\r\n"
            b"</BODY></HTML>\r\n")


HOME_PAGE = os.environ.get("TOVANEL_HOME_PAGE", "https://tovanel.example.org/").encode()


# The options the gateway passes the mailer after the message file, each
# followed by its value, and the form field or setting each value comes from.
OPTIONS = {"subject": b"-s", "mailto": b"-t", "sender": b"-f", "server": b"-server"}

# What the recording mailer leaves in its working directory as blat-NAME,
# and the file that orders how it ends.
RECORDS = ("args", "message", "environment", "stdin", "descriptors")
EXIT_ORDER = "blat-exit"


def mailer_files(directory):
    """The paths of the recording mailer's records and of its order in directory."""
    return [os.path.join(directory, "blat-" + name) for name in RECORDS] + [os.path.join(directory, EXIT_ORDER)]


def read_mailer_records(directory):
    """The recording mailer's records in directory: {name: bytes}, absent ones left out."""
    records = {}
    for name in RECORDS:
        path = os.path.join(directory, "blat-" + name)
        if os.path.exists(path):
            with open(path, "rb") as f:
                records[name] = f.read()
    return records


class MailerCall:
    """What the recording mailer saw of one call: arguments, input, environment."""

    def __init__(self, test, records):
        self.test = test
        self.records = records
        self.args = records["args"].split(b"\0")[:-1] if "args" in records else None

    @property
    def mailed_file(self):
        """The message file as the mailer was given it."""
        self.test.assertIsNotNone(self.args, "the mailer was started")
        return self.args[0]

    def options(self):
        """The option/value pairs after the message file, as {option: value}."""
        self.test.assertIsNotNone(self.args, "the mailer was started")
        pairs = self.args[1:]
        self.test.assertEqual(len(pairs) % 2, 0, "every option has its value: %r" % self.args)
        names = pairs[0::2]
        self.test.assertEqual(len(set(names)), len(names), "no option twice: %r" % self.args)
        return dict(zip(names, pairs[1::2]))

    def arg(self, option):
        """The value given after option, such as arg(b"-t")."""
        options = self.options()
        self.test.assertIn(option, options, self.args)
        return options[option]

    @property
    def message_copy(self):
        return self.records.get("message")

    @property
    def stdin(self):
        """What the mailer could read from its standard input."""
        return self.records.get("stdin")

    def environment(self):
        """The mailer's environment as {name: value}, in bytes."""
        return dict(v.split(b"=", 1) for v in self.records["environment"].split(b"\0")[:-1])

    def descriptors(self):
        """The descriptors open in the mailer, in ascending order."""
        return sorted(int(n) for n in self.records["descriptors"].split())


class Run(MailerCall):
    """What one gateway run left: page, message files, mailer record."""

    def __init__(self, test, completed, stdin_offset):
        super().__init__(test, read_mailer_records(test.work))
        self.returncode = completed.returncode
        self.stdout = completed.stdout
        self.stderr = completed.stderr
        self.stdin_offset = stdin_offset
        self.messages = sorted(f for f in os.listdir(test.temp) if f.startswith("Tovanel"))

    @property
    def page(self):
        self.test.assertTrue(self.stdout.startswith(HEADER), self.stdout[:80])
        return self.stdout[len(HEADER):]

    def message(self):
        """The one message file's text after its Sent line, checked against its name."""
        self.test.assertEqual(len(self.messages), 1, self.messages)
        with open(os.path.join(self.test.temp, self.messages[0]), "rb") as f:
            text = f.read()
        sent = SENT_LINE.match(text)
        self.test.assertIsNotNone(sent, text[:80])
        day, month, year = int(sent.group(3)), MONTHS.index(sent.group(2)) + 1, int(sent.group(4))
        hour, minute, second = (int(sent.group(i)) for i in (5, 6, 7))
        name = NAME.match(self.messages[0])
        self.test.assertEqual(tuple(int(g) for g in name.groups()[:6]),
                              (day, month, year - 1900, hour, minute, second),
                              "the name and the Sent line show the same second")
        return text[sent.end():]


class FreshStartTest(unittest.TestCase):
    def fresh(self):
        """Starts over with what setUp makes, for the next case of a table."""
        self.tearDown()
        self.doCleanups()
        self.setUp()


class GatewayTest(FreshStartTest):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tovanel-program-")
        self.temp = os.path.join(self.root, "temp")
        self.work = os.path.join(self.root, "work")
        for d in (self.temp, self.work):
            os.mkdir(d)
        shutil.copy(RECORDING_BLAT, os.path.join(self.work, TARGET.mailer_file))
        self.settings = os.path.join(self.root, "settings.reg")
        self.write_settings({settings_file.MAILER_KEY: {"SMTP server": "smtp.example.org"}})

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def write_settings(self, keys):
        """Makes keys ({key path: {value name: value}}, see settings_file) the whole settings file."""
        settings_file.write(self.settings, keys)

    def mount_tmpfs(self, path, options):
        """Mounts a tmpfs of its own at path (root only, else the test is skipped), unmounted afterwards."""
        os.makedirs(path, exist_ok=True)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tovanel-test", path],
                                 capture_output=True, timeout=30)
        if mounted.returncode != 0:
            self.skipTest("no tmpfs can be mounted here: " + mounted.stderr.decode(errors="replace").strip())
        # Unmounted before the tree is removed: cleanups run last first.
        root = self.root
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        self.addCleanup(subprocess.run, ["umount", path], timeout=30)

    def write_work_file(self, name, data):
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def work_files(self):
        """The names in the working directory beside the mailer's records."""
        return sorted(n for n in os.listdir(self.work) if os.path.join(self.work, n) not in mailer_files(self.work))

    def run_gateway(self, cgi, body=b"", blat_exit=None, temp=True, limit_file_size=None, in_child=None):
        """Runs the gateway once with cgi added to a small environment and body on its standard input.

        blat_exit: the recording mailer's exit status, or "abort"; in_child: a
        function run in the child before the gateway starts (POSIX only).
        """
        if limit_file_size and TARGET.name == "wine":
            # A Wine program under the limit may start a Wine server of its
            # own, which dies of it and takes the prefix's other programs down.
            self.skipTest("no file size limit under Wine: a full disk shows the same failure there")
        env = {"PATH": "/usr/bin:/bin", "TZ": "UTC", "TOVANEL_SETTINGS": self.settings}
        if temp:
            env["TEMP"] = self.temp
        env.update(cgi)
        # Records of an earlier run must not pass for this one's.
        for path in mailer_files(self.work):
            if os.path.exists(path):
                os.remove(path)
        if blat_exit is not None:
            with open(os.path.join(self.work, EXIT_ORDER), "w") as f:
                f.write(str(blat_exit))

        def prepare():
            if limit_file_size:
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (limit_file_size, limit_file_size))
            if in_child:
                in_child()

        TARGET.use_settings(self.settings)
        with tempfile.TemporaryFile() as stdin:
            stdin.write(body)
            stdin.seek(0)
            completed = TARGET.run(GATEWAY, stdin, cwd=self.work, env=TARGET.environment(env), capture_output=True,
                                   timeout=30, preexec_fn=prepare if limit_file_size or in_child else None)
            offset = os.lseek(stdin.fileno(), 0, os.SEEK_CUR)
        self.assertEqual(completed.returncode, 0, completed.stderr)
        return Run(self, completed, offset)

    def message_name(self, run):
        """The run's one message file, beside its files folder."""
        names = [n for n in run.messages if n.endswith(".txt")]
        self.assertEqual(len(names), 1, run.messages)
        return names[0]

    def record(self, run):
        """The message file's text after its Sent line."""
        with open(os.path.join(self.temp, self.message_name(run)), "rb") as f:
            text = f.read()
        sent = SENT_LINE.match(text)
        self.assertIsNotNone(sent, text[:80])
        return text[sent.end():]

    def message_path(self, run):
        return TARGET.path(os.path.join(self.temp, run.messages[0]))

    def assert_mailed(self, run, **values):
        """Checks that the mailer got the run's message file and, by name, the given values (see OPTIONS)."""
        self.assertEqual(run.mailed_file, self.message_path(run))
        for field, want in values.items():
            self.assertEqual(run.arg(OPTIONS[field]), want, field)

    def output_file(self, directory=None):
        with open(os.path.join(directory or self.temp, "tovanel.output"), "rb") as f:
            return f.read()


def main(*programs):
    """Runs the tests of the script started with the programs its command line names first.

    programs: the names of this module's program paths (GATEWAY,
    RECORDING_BLAT, BLAT) in the order the arguments give them; a name in
    brackets may be left out, the last only. The arguments after them are
    unittest's.
    """
    arguments = sys.argv[1:]
    for name in programs:
        optional = name.startswith("[")
        if optional and (not arguments or arguments[0].startswith("-")):
            break
        if not arguments:
            sys.exit("usage: %s %s [unittest options]" % (sys.argv[0], " ".join(programs)))
        globals()[name.strip("[]")] = os.path.abspath(arguments.pop(0))
    unittest.main(argv=[sys.argv[0]] + arguments, verbosity=2)
