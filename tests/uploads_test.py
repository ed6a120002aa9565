"""Forms that send files, through the built gateway with the recording mailer:
the record lines of file parts, the files folder beside the message file,
the -attach pairs the mailer gets, the limits and their cut line, bodies
that break off or carry no usable boundary, a full disk during a file,
uploaded pages that must never be served, and the free-space check.

Usage: uploads_test.py GATEWAY RECORDING_BLAT [unittest options]

With TOVANEL_TARGET=wine both are the Windows builds, run under Wine
(gateway_target.py): there the modes and the symbolic links are left out.
The cases on a small filesystem mount a tmpfs, which needs root; they are
skipped where mounting is not allowed.
"""

import json
import os
import re
import stat
import subprocess
import tempfile
import time

import gateway_harness as gp
import settings_file
from form_features_test import missing_answer
from gateway_harness import ERROR_PAGE, FAILURE_LINE, HEADER, TARGET

CRLF = b"\r\n"
BOUNDARY = b"----TovanelTest7MA4YWxkTrZu0gW"
MULTIPART = "multipart/form-data; boundary=" + BOUNDARY.decode()
DROPPED_NOTICE = b"<P>A file was too large and was not sent.</P>"
SHIPPED_LIMIT = "7340032"
# Every byte value, and the line ends and end-of-text byte that a text-mode
# read would change.
EVERY_BYTE = bytes(range(256)) + b"\r\n\n\r\x1a\0"


def as_bytes(text):
    return text.encode() if isinstance(text, str) else text


def disposition(name, filename=None):
    line = b'Content-Disposition: form-data; name="' + as_bytes(name) + b'"'
    if filename is not None:
        line += b'; filename="' + as_bytes(filename) + b'"'
    return line


def text_part(name, value):
    """A part as (header lines, content)."""
    return [disposition(name)], as_bytes(value)


def file_part(name, filename, content, content_type=b"application/octet-stream"):
    return [disposition(name, filename), b"Content-Type: " + content_type], content


def multipart(parts, boundary=BOUNDARY, eol=CRLF, closed=True, preamble=b"", epilogue=b""):
    """The body a browser sends for parts, line ends as eol."""
    body = preamble
    for headers, content in parts:
        body += b"--" + boundary + eol + eol.join(headers) + eol + eol + content + eol
    if closed:
        body += b"--" + boundary + b"--" + eol + epilogue
    return body


# What a record line shows as "?" in a file's name: the controls, and the
# marks that reorder or break the text around them.
HIDDEN = re.compile(rb"[\x00-\x1f\x7f]|\xc2[\x80-\x9f]|\xd8\x9c|\xe2\x80[\x8e\x8f\xa8-\xae]|\xe2\x81[\xa6-\xa9]"
                    rb"|\xef\xbb\xbf")


def record_lines(*pairs):
    return b"".join(as_bytes(name) + b" = " + as_bytes(value) + b" \r\n" for name, value in pairs)


def names_of_coming_seconds(seconds=10):
    """The message file names, without ".txt", of this second and the next few."""
    start = time.time()
    names = []
    for offset in range(seconds):
        t = time.gmtime(start + offset)
        names.append("Tovanel%02d%02d%02d-%02d%02d%02d" % (t.tm_mday, t.tm_mon, t.tm_year - 1900, t.tm_hour,
                                                           t.tm_min, t.tm_sec))
    return start, names


class UploadTest(gp.GatewayTest):
    def setUp(self):
        super().setUp()
        # A space in the folder's name: each -attach value must reach the
        # mailer as one argument, which on Windows takes quoting.
        self.temp = os.path.join(self.root, "message files")
        os.mkdir(self.temp)
        self.use_settings({})

    def use_settings(self, gateway, upload_limit=SHIPPED_LIMIT):
        """Writes the settings: the gateway's values, and upload_limit as "Max upload bytes" (None: not set)."""
        values = {"Max upload bytes": upload_limit}
        values.update(gateway)
        self.write_settings({settings_file.MAILER_KEY: {"SMTP server": "smtp.example.org"},
                             settings_file.GATEWAY_KEY: values})

    def post(self, body, content_type=MULTIPART, length=None, after=b"", cgi=None, **options):
        """POSTs body, followed on standard input by after (not counted in CONTENT_LENGTH)."""
        env = {"REQUEST_METHOD": "POST", "CONTENT_TYPE": content_type,
               "CONTENT_LENGTH": str(len(body) if length is None else length)}
        env.update(cgi or {})
        return self.run_gateway(env, body + after, **options)

    def folder(self, run):
        """The path of the run's files folder: the message file's name, .txt replaced by .files."""
        return os.path.join(self.temp, self.message_name(run)[:-len(".txt")] + ".files")

    def stored(self, run):
        """The files in the run's files folder as {name: content}; None when there is no folder."""
        folder = self.folder(run)
        if not os.path.exists(folder):
            return None
        found = {}
        for name in os.listdir(folder):
            with open(os.path.join(folder, name), "rb") as f:
                found[name] = f.read()
        return found

    def attachments(self, run):
        """The (-attach value, -attachname value or None) pairs, after the message file and the four option
        pairs that come first."""
        self.assertIsNotNone(run.args, "the mailer was started")
        self.assertEqual(run.args[0], TARGET.path(os.path.join(self.temp, self.message_name(run))))
        self.assertEqual(run.args[1:9:2], [b"-s", b"-t", b"-f", b"-server"], run.args)
        rest = run.args[9:]
        self.assertEqual(len(rest) % 2, 0, run.args)
        found = []
        for option, value in zip(rest[0::2], rest[1::2]):
            if option == b"-attachname":
                self.assertTrue(found and found[-1][1] is None, "a name follows its -attach: %r" % run.args)
                found[-1] = (found[-1][0], value)
            else:
                self.assertEqual(option, b"-attach", run.args)
                found.append((value, None))
        return found

    def attached(self, run):
        """The -attach values."""
        return [path for path, _ in self.attachments(run)]

    def paths_in_folder(self, run, names):
        """The given names in the run's files folder, as the gateway names them."""
        return [TARGET.path(os.path.join(self.folder(run), n)) for n in names]

    def assert_log(self, run, *patterns):
        """Standard error holds exactly one line per pattern (bytes regexes of the text after the object)."""
        lines = run.stderr.replace(b"\r\n", b"\n").splitlines()
        self.assertEqual(len(lines), len(patterns), run.stderr)
        for line, pattern in zip(lines, patterns):
            self.assertRegex(line, rb"^tovanel: \S.*?\.txt: " + pattern + rb"$")


class RecordAndFiles(UploadTest):
    def test_kept_files_are_recorded_stored_privately_and_attached_in_order(self):
        pdf = b"%PDF-1.4\n" + b"\x00\xff" * 700 + b"\n%%EOF\n"
        body = multipart([
            text_part("mailto", "webmaster"), text_part("subject", "Two files"), text_part("name", "Bob"),
            file_part("report", "report.pdf", pdf, b"application/pdf"),
            text_part("comment", "see both"),
            # Old browsers sent the whole path, unescaped.
            file_part("photo", "C:\\Users\\Bob\\holiday photo.JPG", EVERY_BYTE, b"image/jpeg"),
        ])
        umask_zero = (lambda: os.umask(0)) if TARGET.name == "linux" else None
        run = self.post(body, in_child=umask_zero)
        self.assertEqual(self.record(run), record_lines(
            ("mailto", "webmaster"), ("subject", "Two files"), ("name", "Bob"),
            ("report", "report.pdf (%d bytes)" % len(pdf)), ("comment", "see both"),
            ("photo", "C:\\Users\\Bob\\holiday photo.JPG (%d bytes)" % len(EVERY_BYTE))))
        self.assertEqual(self.stored(run), {"report.pdf": pdf, "holiday_photo.JPG": EVERY_BYTE})
        self.assertEqual(run.args[:9], [TARGET.path(os.path.join(self.temp, self.message_name(run))),
                                        b"-s", b"Two files", b"-t", b"webmaster", b"-f", b"",
                                        b"-server", b"smtp.example.org"])
        self.assertEqual(self.attached(run), self.paths_in_folder(run, ["report.pdf", "holiday_photo.JPG"]))
        self.assertEqual(run.page, gp.builtin_page(b"Bob", b"webmaster"))
        self.assertEqual(run.stderr, b"")
        self.assertEqual(run.stdin_offset, len(body))
        self.assertRegex(os.path.basename(self.folder(run)), r"^Tovanel\d{6,7}-\d{6}(-\d+)?\.files$")
        if TARGET.name == "linux":
            # Under umask 0 only the modes the gateway asks for show.
            for path, want in [(self.folder(run), 0o700), (os.path.join(self.folder(run), "report.pdf"), 0o600),
                               (os.path.join(self.folder(run), "holiday_photo.JPG"), 0o600)]:
                mode = stat.S_IMODE(os.stat(path).st_mode)
                self.assertEqual(mode, want, "%s: got %o, want %o" % (path, mode, want))

    def test_a_file_keeps_the_visitors_name_in_the_mail_where_its_stored_name_differs(self):
        cases = [
            ("the same", "report.pdf", None),
            ("UTF-8", "Angebot-K\u00f6ln.txt", "Angebot-K\u00f6ln.txt"),
            ("blanks and a path", "C:\\Users\\Bob\\My Report.pdf", "My Report.pdf"),
            ("marks and a quote as _", "a\u202eb\\\"c.Exe", "a_b_c.Exe"),
            ("a second of the same name", "report.pdf", "report.pdf"),
            ("not UTF-8: none", b"K\xf6ln.txt", None),
        ]
        parts = [file_part("f%d" % i, name, b"x") for i, (_, name, _) in enumerate(cases)]
        run = self.post(multipart(parts))
        for (label, _, want), (_, name) in zip(cases, self.attachments(run)):
            with self.subTest(label):
                # The outside mailer on Windows knows no -attachname.
                self.assertEqual(name, want.encode() if want and TARGET.name == "linux" else None)

    def test_a_text_parts_line_breaks_are_kept_when_the_setting_says_so_and_never_start_a_pair(self):
        text = "Guten Tag,\r\n\r\nTovanel-Cut = forged\nMit Gr\u00fc\u00dfen\rBob"
        body = multipart([text_part("mailto", "webmaster"), text_part("subject", "a\r\nb"),
                          text_part("comment", text), text_part("Tovanel-Cut", "forged")])
        cases = [
            ("not set", {}, "Guten Tag,    Tovanel-Cut = forged Mit Gr\u00fc\u00dfen Bob"),
            ("yes", {"Keep line breaks": "yes"},
             "Guten Tag,\r\n  \r\n  Tovanel-Cut = forged\r\n  Mit Gr\u00fc\u00dfen Bob"),
        ]
        for label, settings, comment in cases:
            with self.subTest(label):
                self.fresh()
                self.use_settings(settings)
                run = self.post(body)
                self.assertEqual(self.record(run), record_lines(
                    ("mailto", "webmaster"), ("subject", "a  b"), ("comment", comment), ("Tovanel?Cut", "forged")))
                self.assertEqual(run.arg(b"-s"), b"a  b", "the subject is one line either way")

    def test_with_files_off_a_file_part_is_recorded_as_not_kept(self):
        body = multipart([text_part("name", "Bob"), file_part("cv", "my cv.pdf", b"%PDF" * 100),
                          text_part("comment", "attached")])
        cases = [
            ("not set", None, b""),
            ("zero", "0", b""),
            ("a value that is no number is taken as zero", "lots",
             rb"^tovanel: settings: .*Max upload bytes.*; taken as 0$"),
            ("past the largest value is taken as zero", "33554433",
             rb"^tovanel: settings: .*Max upload bytes.*; taken as 0$"),
        ]
        for label, limit, log in cases:
            with self.subTest(label):
                self.fresh()
                self.use_settings({}, upload_limit=limit)
                run = self.post(body)
                self.assertEqual(self.record(run), record_lines(("name", "Bob"), ("cv", "my cv.pdf (not kept)"),
                                                                ("comment", "attached")))
                self.assertIsNone(self.stored(run), "no files folder")
                self.assertEqual(self.attached(run), [])
                self.assertEqual(run.page, gp.builtin_page(b"Bob", b""), "no notice: nothing was too large")
                if log:
                    self.assertRegex(run.stderr.replace(b"\r\n", b"\n").rstrip(b"\n"), log)
                else:
                    self.assertEqual(run.stderr, b"")
                self.assertEqual(run.stdin_offset, len(body))

    def test_an_empty_file_input_is_an_empty_pair_and_makes_nothing(self):
        # What every browser sends for a file field left empty.
        body = multipart([text_part("name", "Bob"),
                          file_part("upload", "", b""), text_part("comment", "no file")])
        for label, limit in [("files on", SHIPPED_LIMIT), ("files off", None)]:
            with self.subTest(label):
                self.fresh()
                self.use_settings({}, upload_limit=limit)
                run = self.post(body)
                self.assertEqual(self.record(run), record_lines(("name", "Bob"), ("upload", ""),
                                                                ("comment", "no file")))
                self.assertIsNone(self.stored(run), "no files folder")
                self.assertEqual(self.attached(run), [])
                self.assertEqual(run.page, gp.builtin_page(b"Bob", b""))
                self.assertEqual(run.stderr, b"")

    def test_a_required_file_field_is_there_with_a_kept_file_and_missing_when_left_empty(self):
        required = text_part("Tovanel-Required", "upload")
        cases = [
            ("a kept file", file_part("upload", "notes.txt", b"notes"), "notes.txt (5 bytes)", None),
            ("left empty", file_part("upload", "", b""), "", b"upload"),
        ]
        for label, upload, recorded, missing in cases:
            with self.subTest(label):
                self.fresh()
                run = self.post(multipart([text_part("name", "Bob"), upload, required]))
                self.assertEqual(self.record(run), record_lines(("name", "Bob"), ("upload", recorded),
                                                                ("Tovanel-Required", "upload")))
                if missing is None:
                    self.assertEqual(run.page, gp.builtin_page(b"Bob", b""))
                    self.assertEqual(self.attached(run), self.paths_in_folder(run, ["notes.txt"]))
                    self.assertEqual(run.stderr, b"")
                    continue
                self.assertEqual(run.stdout, missing_answer(missing))
                self.assertIsNone(run.args, "the mailer was not started")
                self.assert_log(run, rb'not mailed: required fields missing: "' + missing + rb'"')

    def test_a_file_that_would_pass_the_limit_is_left_out_and_the_page_says_so(self):
        # The limit counts the files of the submission together: the second
        # does not fit beside the first, the third fills the limit exactly.
        self.use_settings({}, upload_limit="1000")
        body = multipart([text_part("mailto", "webmaster"), text_part("name", "Bob"),
                          file_part("first", "a.txt", b"a" * 600), file_part("second", "b.txt", b"b" * 401),
                          file_part("third", "c.txt", b"c" * 400)])
        for label, blat_exit, page_end in [("mailed", None, DROPPED_NOTICE),
                                           ("mailer failed", 1, DROPPED_NOTICE + FAILURE_LINE)]:
            with self.subTest(label):
                self.fresh()
                self.use_settings({}, upload_limit="1000")
                run = self.post(body, blat_exit=blat_exit)
                self.assertEqual(self.record(run), record_lines(
                    ("mailto", "webmaster"), ("name", "Bob"), ("first", "a.txt (600 bytes)"),
                    ("second", "b.txt (401 bytes, over the limit, not kept)"), ("third", "c.txt (400 bytes)")))
                self.assertEqual(self.stored(run), {"a.txt": b"a" * 600, "c.txt": b"c" * 400})
                self.assertEqual(self.attached(run), self.paths_in_folder(run, ["a.txt", "c.txt"]))
                self.assertEqual(run.page, gp.builtin_page(b"Bob", b"webmaster") + page_end)
                patterns = [rb'file of field "second" not kept: 401 bytes, over Max upload bytes']
                if blat_exit:
                    patterns.append(rb"not mailed: blat ended with 1 .*")
                self.assert_log(run, *patterns)

    def test_the_folder_takes_the_message_files_name_when_that_has_a_counter(self):
        start, names = names_of_coming_seconds()
        for name in names:
            with open(os.path.join(self.temp, name + ".txt"), "wb") as f:
                f.write(b"earlier record\r\n")
        run = self.post(multipart([file_part("f", "a.txt", b"second of this second")]))
        self.assertLess(time.time() - start, len(names) - 1, "the run must fall inside the planted seconds")
        (new,) = [n for n in run.messages if n.endswith(".txt") and n[:-len(".txt")] not in names]
        self.assertRegex(new, r"^Tovanel\d{6,7}-\d{6}-1\.txt$")
        folder = os.path.join(self.temp, new[:-len(".txt")] + ".files")
        self.assertEqual(os.listdir(folder), ["a.txt"])
        self.assertEqual(run.args[0], TARGET.path(os.path.join(self.temp, new)))
        self.assertEqual(run.args[9:], [b"-attach", TARGET.path(os.path.join(folder, "a.txt"))])

    def test_the_notice_follows_a_page_file_too(self):
        self.write_work_file("thanks.htm", b"<P>Thanks.</P>\n")
        self.use_settings({}, upload_limit="10")
        body = multipart([text_part("Tovanel-Page", "thanks.htm"), file_part("big", "big.bin", b"x" * 11)])
        run = self.post(body)
        self.assertEqual(run.page, b"<P>Thanks.</P>\r\n\r\n" + DROPPED_NOTICE)
        self.assertEqual(self.record(run), record_lines(("Tovanel-Page", "thanks.htm"),
                                                        ("big", "big.bin (11 bytes, over the limit, not kept)")))
        self.assertEqual(self.attached(run), [])


class SafeNames(UploadTest):
    def test_each_file_is_stored_under_a_safe_form_of_the_visitors_name(self):
        cases = [
            ("plain", "report.pdf", "report.pdf"),
            ("a POSIX path", "../../etc/passwd", "passwd"),
            ("a Windows path", "C:\\Users\\Bob\\My Report.pdf", "My_Report.pdf"),
            ("a leading dot", ".htaccess", "htaccess"),
            ("leading dots", "...bashrc", "bashrc"),
            ("shell and markup", "a;b$(c)<d>|e&.txt", "a_b__c__d__e_.txt"),
            ("a quote", 'say \\"hi\\".txt', "say__hi_.txt"),
            ("not ASCII", "\u00dcbersicht.pdf", "__bersicht.pdf"),
            ("a byte 1", "a\x01b.txt", "a_b.txt"),
            ("a right-to-left override", "\u202egnp.exe", "___gnp.exe"),
            ("nothing left", "...", "file"),
            ("a device name", "CON.txt", "_CON.txt"),
            ("a device name in lower case", "nul", "_nul"),
            ("a numbered device", "COM1.log", "_COM1.log"),
            ("a device with two extensions", "aux.tar.gz", "_aux.tar.gz"),
            ("a longer name is no device", "CONSOLE.txt", "CONSOLE.txt"),
            ("COM10 is no device", "COM10.txt", "COM10.txt"),
            ("too long: cut before the extension", "l" * 200 + ".pdf", "l" * 96 + ".pdf"),
            ("longer than the record shows", "n" * 300 + ".pdf", "n" * 96 + ".pdf"),
            ("too long with a long extension", "m" * 150 + "." + "e" * 40, "m" * 100),
        ]
        parts = [file_part("f%d" % i, visitor, ("content %d" % i).encode()) for i, (_, visitor, _) in enumerate(cases)]
        run = self.post(multipart(parts))
        stored = self.stored(run)
        attached = self.attached(run)
        self.assertEqual(len(attached), len(cases))
        lines = self.record(run).split(b"\r\n")
        for i, (label, visitor, want) in enumerate(cases):
            with self.subTest(label):
                self.assertEqual(attached[i], self.paths_in_folder(run, [want])[0])
                self.assertEqual(stored.get(want), ("content %d" % i).encode())
                # The record shows the name as sent, up to 255 bytes of it,
                # but for controls and marks that reorder text.
                shown = HIDDEN.sub(b"?", visitor.replace('\\"', '"').encode()[:255])
                self.assertEqual(lines[i], b"f%d = %s (%d bytes) " % (i, shown, len("content %d" % i)))
        self.assertEqual(sorted(stored), sorted(want for _, _, want in cases), "nothing else is stored")

    def test_a_lone_cr_in_a_field_or_file_name_is_a_space_in_its_one_record_line(self):
        cases = [
            ("in the field name", SHIPPED_LIMIT, file_part("a\rb", "notes.txt", b"notes"),
             ("a b", "notes.txt (5 bytes)")),
            ("in the file name", SHIPPED_LIMIT, file_part("f", "x\ry.txt", b"notes"), ("f", "x y.txt (5 bytes)")),
            ("in both, files off", None, file_part("a\rb", "x\ry.txt", b"notes"), ("a b", "x y.txt (not kept)")),
            ("in the field name of an empty file input", SHIPPED_LIMIT, file_part("a\rb", "", b""), ("a b", "")),
        ]
        for label, limit, part, line in cases:
            with self.subTest(label):
                self.fresh()
                self.use_settings({}, upload_limit=limit)
                run = self.post(multipart([text_part("name", "Bob"), part]))
                self.assertEqual(self.record(run), record_lines(("name", "Bob"), line))

    def test_a_second_file_of_the_same_name_gets_a_counter_before_its_extension(self):
        names = ["report.pdf", "report.pdf", "notes", "report.pdf", "../report.pdf", "notes", "archive.tar.gz",
                 "archive.tar.gz", "", "x"]
        want = ["report.pdf", "report-2.pdf", "notes", "report-3.pdf", "report-4.pdf", "notes-2", "archive.tar.gz",
                "archive.tar-2.gz", None, "x"]
        run = self.post(multipart([file_part("f%d" % i, name, b"%d" % i) for i, name in enumerate(names)]))
        kept = [w for w in want if w]
        self.assertEqual(self.attached(run), self.paths_in_folder(run, kept))
        self.assertEqual(self.stored(run), {w: b"%d" % i for i, w in enumerate(want) if w})

    def test_a_planted_files_folder_is_never_written_into_and_takes_its_name(self):
        # Planted for this second and the next few, so that the run meets one
        # whenever it starts: the gateway must take the next name, as for a
        # message file that is there, and never write into the planted one.
        kinds = [("a folder", lambda path, elsewhere: os.mkdir(path))]
        if TARGET.sees_symbolic_links:
            kinds.append(("a link to a folder", lambda path, elsewhere: os.symlink(elsewhere, path)))
        body = multipart([text_part("name", "Bob"), file_part("f", "x.txt", b"planted?")])
        for label, make in kinds:
            with self.subTest(label):
                self.fresh()
                elsewhere = os.path.join(self.root, "elsewhere")
                os.mkdir(elsewhere)
                start, names = names_of_coming_seconds()
                planted = [os.path.join(self.temp, name + ".files") for name in names]
                for path in planted:
                    make(path, elsewhere)
                run = self.post(body)
                self.assertLess(time.time() - start, len(names) - 1, "the run must fall inside the planted seconds")
                self.assertEqual(run.page, gp.builtin_page(b"Bob", b""))
                self.assertRegex(self.message_name(run), r"-1\.txt$", "the next name, with its own folder")
                self.assertEqual(self.stored(run), {"x.txt": b"planted?"})
                self.assertEqual(self.attached(run), self.paths_in_folder(run, ["x.txt"]))
                self.assertEqual(os.listdir(elsewhere), [])
                for path in planted:
                    self.assertTrue(os.path.lexists(path), "a planted folder is left alone")
                    if not os.path.islink(path):
                        self.assertEqual(os.listdir(path), [])
                self.assertEqual(run.stderr, b"")


class ControlFields(UploadTest):
    def test_control_fields_come_only_from_text_parts(self):
        self.write_work_file("thanks.htm", b"page file")
        os.mkdir(os.path.join(self.work, "out"))
        file_controls = [file_part(name, value, b"x") for name, value in [
            ("mailto", "evil@example.org"), ("subject", "Spam"), ("sender", "bob@example.org"), ("name", "Mallory"),
            ("Tovanel-Page", "thanks.htm"), ("Tovanel-TempDir", "out")]]
        cases = [
            ("files on, no text part", SHIPPED_LIMIT, [], b"", b""),
            ("files off, no text part", None, [], b"", b""),
            ("text parts before and after", SHIPPED_LIMIT,
             [text_part("mailto", "webmaster"), text_part("name", "Bob")], b"webmaster", b"Bob"),
        ]
        for label, limit, texts, want_mailto, want_name in cases:
            with self.subTest(label):
                self.fresh()
                self.use_settings({}, upload_limit=limit)
                os.mkdir(os.path.join(self.work, "out"))
                self.write_work_file("thanks.htm", b"page file")
                parts = texts[:1] + file_controls + texts[1:]
                run = self.post(multipart(parts))
                self.assertEqual(run.page, gp.builtin_page(want_name, want_mailto), "no page file named by a file")
                self.assertEqual(run.args[1:9], [b"-s", b"", b"-t", want_mailto, b"-f", b"", b"-server",
                                                 b"smtp.example.org"])
                self.assertTrue(os.path.exists(os.path.join(self.temp, "tovanel.output")),
                                "the output file stays in TEMP")
                self.assertEqual(os.listdir(os.path.join(self.work, "out")), [])
                self.assertEqual(len(self.attached(run)), len(file_controls) if limit else 0,
                                 "a file is a file whatever its field's name")

    def test_text_parts_steer_and_record_like_form_pairs(self):
        body = multipart([
            text_part("mailto", "webmaster"),
            text_part("subject", "Hi\r\nBcc: x@y.org"),
            text_part("sender", "bob@example.org"),
            text_part("name", "Zo\u00eb"),
            # Browsers send a quote in a field name as %22.
            text_part("say%22hi%22", "line one\r\nline two\nend"),
        ])
        run = self.post(body)
        self.assertEqual(run.args[1:9], [b"-s", b"Hi  Bcc: x@y.org", b"-t", b"webmaster", b"-f", b"bob@example.org",
                                         b"-server", b"smtp.example.org"])
        self.assertEqual(self.record(run), record_lines(
            ("mailto", "webmaster"), ("subject", "Hi  Bcc: x@y.org"), ("sender", "bob@example.org"),
            ("name", "Zo\u00eb"), ('say"hi"', "line one  line two end")))
        self.assertEqual(run.page, gp.builtin_page("Zo\u00eb".encode(), b"webmaster"))


class Limits(UploadTest):
    CUT = re.compile(rb"Tovanel-Cut = kept (\d+) of (\d+) bytes \r\n$")

    def check_cut(self, run, body, kept_lines, limit, earliest_end):
        """The record is kept_lines and a cut line; the log names the limit; all of the body was taken."""
        record = self.record(run)
        self.assertTrue(record.startswith(kept_lines), record[:300])
        cut = self.CUT.fullmatch(record[len(kept_lines):])
        self.assertIsNotNone(cut, record[len(kept_lines):][:300])
        kept, whole = int(cut.group(1)), int(cut.group(2))
        self.assertEqual(whole, len(body))
        self.assertTrue(earliest_end <= kept <= whole, "kept %d, want %d to %d" % (kept, earliest_end, whole))
        self.assert_log(run, rb"form cut: kept %d of %d bytes: past %s" % (kept, whole, limit))
        self.assertEqual(run.stdin_offset, len(body), "the rest is read and dropped")
        self.assertIsNotNone(run.args, "a cut form is still mailed")

    def test_max_form_bytes_bounds_the_text_parts_and_not_the_files(self):
        self.use_settings({"Max form bytes": settings_file.dword(100)})
        head = [text_part("a", "short"), file_part("f", "big.bin", b"f" * 5000), text_part("b", "b" * 40)]
        body = multipart(head + [text_part("c", "c" * 60), text_part("d", "after")])
        run = self.post(body)
        over_at = body.index(b'name="c"')
        self.check_cut(run, body, record_lines(("a", "short"), ("f", "big.bin (5000 bytes)"), ("b", "b" * 40)),
                       b"Max form bytes", over_at)
        self.assertEqual(self.stored(run), {"big.bin": b"f" * 5000})
        self.assertEqual(self.attached(run), self.paths_in_folder(run, ["big.bin"]))

    def test_a_text_part_whose_name_fills_what_is_left_of_max_form_bytes_is_cut(self):
        first = text_part("a", "short")
        left = 100 - len(b"a") - 1 - len(b"short")
        for label, name_length in [("the name", left), ("the name and its end", left - 1)]:
            with self.subTest(label):
                self.fresh()
                self.use_settings({"Max form bytes": settings_file.dword(100)})
                name = b"n" * name_length
                body = multipart([first, text_part(name, b"v" * 65536), text_part("after", "dropped")])
                run = self.post(body)
                self.check_cut(run, body, record_lines(("a", "short")), b"Max form bytes",
                               body.index(b'name="' + name))

    def test_twenty_files_at_most(self):
        files = [file_part("f%d" % i, "%d.txt" % i, b"%d" % i) for i in range(21)]
        body = multipart(files + [text_part("after", "dropped")])
        for label, limit in [("files on", SHIPPED_LIMIT), ("files off", None)]:
            with self.subTest(label):
                self.fresh()
                self.use_settings({}, upload_limit=limit)
                run = self.post(body)
                lines = [("f%d" % i, "%d.txt (%s)" % (i, "%d bytes" % len(b"%d" % i) if limit else "not kept"))
                         for i in range(20)]
                self.check_cut(run, body, record_lines(*lines), b"20 files", body.index(b'name="f20"'))
                want = ["%d.txt" % i for i in range(20)] if limit else []
                self.assertEqual(self.attached(run), self.paths_in_folder(run, want))

    def test_a_thousand_parts_at_most(self):
        self.use_settings({"Max form bytes": settings_file.dword(65536)})
        body = multipart([text_part("p%d" % i, "v") for i in range(1001)] + [text_part("after", "dropped")])
        run = self.post(body)
        self.check_cut(run, body, record_lines(*[("p%d" % i, "v") for i in range(1000)]), b"1000 parts",
                       body.index(b'name="p1000"') - len(b"Content-Disposition: form-data; "))

    def test_a_part_header_of_more_than_8_kib_is_dropped(self):
        def header_of(size):
            first = disposition("long")
            pad = size - len(first) - 2 - len(b"X-Padding: ") - 2
            return [first, b"X-Padding: " + b"p" * pad]

        for size, dropped in [(8192, False), (8193, True)]:
            with self.subTest(size=size):
                self.fresh()
                headers = header_of(size)
                self.assertEqual(len(CRLF.join(headers) + CRLF), size)
                body = multipart([text_part("a", "1"), (headers, b"long value"), text_part("b", "2")])
                run = self.post(body)
                if not dropped:
                    self.assertEqual(self.record(run), record_lines(("a", "1"), ("long", "long value"), ("b", "2")))
                    self.assertEqual(run.stderr, b"")
                    continue
                # As past every limit, the rest of the body is dropped.
                self.check_cut(run, body, record_lines(("a", "1")), b"8 KiB of part header",
                               body.index(b"long value"))


class BrokenAndRaw(UploadTest):
    def test_a_body_that_breaks_off_keeps_what_was_decoded_before_the_break(self):
        first = text_part("name", "Bob")
        whole = multipart([first, text_part("comment", "two and more"), file_part("f", "f.bin", b"z" * 100)])
        in_value = whole.index(b"two and more") + len(b"two an")
        in_file = whole.index(b"z" * 100) + 40
        cases = [
            ("in a text value", whole[:in_value], None,
             record_lines(("name", "Bob"), ("comment", "two an")), 2),
            ("in a file", whole[:in_file], None,
             record_lines(("name", "Bob"), ("comment", "two and more"),
                          ("f", "f.bin (40 bytes, broken off, not kept)")), 3),
            ("standard input ends before the announced length", whole[:in_value], len(whole),
             record_lines(("name", "Bob"), ("comment", "two an")), 2),
        ]
        for label, body, length, want, part in cases:
            with self.subTest(label):
                self.fresh()
                run = self.post(body, length=length)
                self.assertEqual(self.record(run), want)
                self.assert_log(run, rb"multipart body broke off in part %d after %d bytes" % (part, len(body)))
                self.assertEqual(self.attached(run), [], "half a file is never mailed")
                self.assertIsNone(self.stored(run), "no folder is left without a file")
                self.assertEqual(run.page, gp.builtin_page(b"Bob", b""))

    def test_a_body_without_a_usable_boundary_is_recorded_raw(self):
        body = multipart([text_part("mailto", "webmaster"), text_part("name", "Bob")])
        raw = b"Input = " + body.replace(CRLF, b"\n").replace(b"\n", CRLF) + CRLF
        for label, content_type in [("no boundary", "multipart/form-data"),
                                    ("an empty boundary", "multipart/form-data; boundary="),
                                    ("an empty quoted boundary", 'multipart/form-data; boundary=""'),
                                    ("a boundary of 71 characters", "multipart/form-data; boundary=" + "b" * 71)]:
            with self.subTest(label):
                self.fresh()
                run = self.post(body, content_type=content_type)
                self.assertEqual(self.record(run), raw)
                self.assertEqual(run.args[1:9], [b"-s", b"", b"-t", b"", b"-f", b"", b"-server", b"smtp.example.org"],
                                 "nothing of a raw body steers the gateway")

    def test_a_boundary_that_never_comes_is_recorded_raw_and_says_so(self):
        body = b"mailto=webmaster&name=Bob\r\n"
        run = self.post(body)
        self.assertEqual(self.record(run), b"Input = mailto=webmaster&name=Bob\r\n\r\n")
        self.assert_log(run, rb"multipart body without its boundary: recorded as it came")
        self.assertEqual(run.stdin_offset, len(body))

    def test_parts_no_browser_sends_are_recorded_and_logged(self):
        mailto = text_part("mailto", "webmaster")
        b = b"--" + BOUNDARY
        cases = [
            ("a header line without a colon begins the content",
             b + b'\r\nContent-Disposition: form-data; name="comment"\r\n\rXhello\r\n' + b + b"--\r\n",
             record_lines(("comment", " Xhello")),
             [rb'part 1 "comment": a header line without a colon: taken as the start of its content']),
            ("a mistyped first boundary leaves only the close delimiter",
             b + b'x\r\nContent-Disposition: form-data; name="comment"\r\n\r\nhello\r\n' + b + b"--\r\n",
             b"Input = " + b + b'x\r\nContent-Disposition: form-data; name="comment"\r\n\r\nhello\r\n' + b +
             b"--\r\n\r\n",
             [rb"multipart body without a part before its close delimiter: recorded as it came"]),
            ("the empty form: the close delimiter alone", b"\r\n" + b + b"--\r\n", b"", []),
            ("a byte 0 in a value", multipart([mailto, text_part("comment", b"x\0y")]),
             record_lines(("mailto", "webmaster"), ("comment", "x")),
             [rb'part 2 "comment": a byte 0 ends the recorded value']),
            ("a byte 0 in a name", multipart([text_part(b"com\0ment", "v")]), record_lines(("com", "v")),
             [rb'part 1 "com": a byte 0 ends the recorded name']),
            ("a part without a name", multipart([mailto, ([b"Content-Type: text/plain"], b"v")]),
             record_lines(("mailto", "webmaster"), ("", "v")),
             [rb"part 2: no name: recorded under an empty name"]),
            ("a file part without a name",
             multipart([([b'Content-Disposition: form-data; filename="a.txt"'], b"a")]),
             record_lines(("", "a.txt (1 bytes)")), [rb"part 1: no name: recorded under an empty name"]),
            ("back-to-back delimiter lines", b + b"\r\n\r\n" + multipart([mailto]),
             record_lines(("mailto", "webmaster")), []),
            ("a delimiter line right after a delimiter line's end is a line of content",
             b + b"\r\n" + multipart([mailto]),
             record_lines(("", b + b'  Content-Disposition: form-data; name="mailto"    webmaster')),
             [rb"part 1: a header line without a colon: taken as the start of its content",
              rb"part 1: no name: recorded under an empty name"]),
            ("filename* without filename",
             multipart([([b"Content-Disposition: form-data; name=\"f\"; filename*=utf-8''n%C3%A4me.txt"], b"abc")]),
             record_lines(("f", "abc")), [rb'part 1 "f": filename\* without filename: recorded as a text field']),
            ("a transfer encoding is not decoded",
             multipart([([disposition("f", "t.txt"), b"Content-Transfer-Encoding: base64"], b"dg==")]),
             record_lines(("f", "t.txt (4 bytes)")),
             [rb'part 1 "f": Content-Transfer-Encoding "base64" not decoded: kept as it came']),
            ("an identity transfer encoding says nothing",
             multipart([([disposition("f"), b"Content-Transfer-Encoding: 8bit"], b"v"),
                        ([disposition("g"), b"Content-Transfer-Encoding: BINARY"], b"w")]),
             record_lines(("f", "v"), ("g", "w")), []),
        ]
        for name, body, record, logs in cases:
            with self.subTest(name):
                self.fresh()
                run = self.post(body)
                self.assertEqual(self.record(run), record)
                self.assert_log(run, *logs)

    def test_boundaries_quoted_and_bare_and_names_in_any_case(self):
        parts = [text_part("mailto", "webmaster"), file_part("f", "f.bin", b"data"), text_part("name", "Bob")]
        cases = [
            ("bare", "multipart/form-data; boundary=XyZ", b"XyZ"),
            ("quoted", 'multipart/form-data; boundary="XyZ"', b"XyZ"),
            ("type and parameter in capitals", "Multipart/Form-Data; BOUNDARY=XyZ", b"XyZ"),
            ("after another parameter", "multipart/form-data; charset=utf-8;boundary=XyZ", b"XyZ"),
            ("quoted with a space and punctuation", "multipart/form-data; boundary=\"a b'()+_,-./:=?\"",
             b"a b'()+_,-./:=?"),
            ("of 70 characters", "multipart/form-data; boundary=" + "7" * 70, b"7" * 70),
        ]
        for label, content_type, boundary in cases:
            with self.subTest(label):
                self.fresh()
                body = multipart(parts, boundary=boundary, preamble=b"This is the preamble.\r\n",
                                 epilogue=b"This is the epilogue.\r\n")
                run = self.post(body, content_type=content_type)
                self.assertEqual(self.record(run), record_lines(("mailto", "webmaster"), ("f", "f.bin (4 bytes)"),
                                                                ("name", "Bob")))
                self.assertEqual(self.stored(run), {"f.bin": b"data"})
                self.assertEqual(run.stderr, b"")

    def test_crlf_and_bare_lf_bodies_give_the_same_record_and_the_same_bytes(self):
        content = b"line\r\nline\nline\r" + EVERY_BYTE + b"\r\n"
        parts = [text_part("mailto", "webmaster"), file_part("f", "data.bin", content), text_part("name", "Bob")]
        for label, eol in [("CR LF", CRLF), ("bare LF", b"\n")]:
            with self.subTest(label):
                self.fresh()
                run = self.post(multipart(parts, eol=eol))
                self.assertEqual(self.record(run), record_lines(
                    ("mailto", "webmaster"), ("f", "data.bin (%d bytes)" % len(content)), ("name", "Bob")))
                self.assertEqual(self.stored(run), {"data.bin": content}, "no byte of the file changed")
                self.assertEqual(self.attached(run), self.paths_in_folder(run, ["data.bin"]))


class FullDisk(UploadTest):
    def check_failed_record(self, run, body, kept_pairs, answer=HEADER + ERROR_PAGE):
        self.assertEqual(run.stdout, answer)
        self.assertIsNone(run.args, "nothing is mailed")
        self.assertFalse(os.path.exists(self.folder(run)), "the files folder is removed")
        self.assertTrue(self.record(run).startswith(kept_pairs), "the message file stays")
        self.assertRegex(run.stderr, rb"(?m)^tovanel: \S.*?\.txt: not recorded: cannot write .*\.files")
        self.assertEqual(run.stdin_offset, len(body), "the rest is read and dropped")

    def test_a_file_size_limit_hit_during_a_file_fails_the_record(self):
        body = multipart([text_part("name", "Bob"), file_part("small", "small.txt", b"s" * 100),
                          file_part("big", "big.bin", b"b" * 20000), text_part("comment", "after")])
        for label, json_answer in [("page", False), ("JSON", True)]:
            with self.subTest(label):
                self.fresh()
                cgi = {"HTTP_ACCEPT": "application/json"} if json_answer else {}
                run = self.post(body, cgi=cgi, limit_file_size=8192)
                answer = HEADER + ERROR_PAGE
                if json_answer:
                    answer = (b"Status: 500 Internal Server Error\r\nContent-type: application/json\r\n\r\n"
                              b'{"ok":false,"error":"not_recorded"}\r\n')
                self.check_failed_record(run, body, record_lines(("name", "Bob"), ("small", "small.txt (100 bytes)")),
                                         answer)

    def test_a_filesystem_that_fills_during_a_file_fails_the_record(self):
        self.mount_tmpfs(self.temp, "size=65536,mode=0700")
        body = multipart([text_part("name", "Bob"), file_part("big", "big.bin", os.urandom(200000))])
        run = self.post(body)
        self.check_failed_record(run, body, record_lines(("name", "Bob")))
        self.assertEqual(sorted(os.listdir(self.temp)), [self.message_name(run)], "nothing else is left")


class StoredPages(UploadTest):
    """An uploaded page must never be served: it would come from the site's own origin."""

    def setUp(self):
        super().setUp()
        # The message folder inside the working directory, where a relative
        # page path can reach it.
        self.temp = os.path.join(self.work, "spool")
        os.mkdir(self.temp)

    def test_a_page_file_in_the_message_folder_or_a_files_folder_is_not_sent(self):
        upload = multipart([file_part("page", "x.html", b"<script>steal(document.cookie)</script>")])
        first = self.post(upload)
        stem = self.message_name(first)[:-len(".txt")]
        self.assertEqual(self.stored(first), {"x.html": b"<script>steal(document.cookie)</script>"})
        with open(os.path.join(self.temp, "planted.htm"), "wb") as f:
            f.write(b"<script>planted()</script>")
        os.mkdir(os.path.join(self.work, "pages"))
        self.write_work_file(os.path.join("pages", "ok.htm"), b"served")
        cases = [
            ("a page beside the gateway is sent", "pages/ok.htm", b"served\r\n"),
            ("an uploaded page", "spool/%s.files/x.html" % stem, None),
            ("an uploaded page through a dot", "./spool/%s.files/./x.html" % stem, None),
            ("a file in the message folder", "spool/planted.htm", None),
        ]
        if TARGET.sees_symbolic_links:
            os.symlink(self.temp, os.path.join(self.work, "site"))
            cases.append(("an uploaded page through a link", "site/%s.files/x.html" % stem, None))
        for label, page, want in cases:
            with self.subTest(label):
                for name in os.listdir(self.temp):
                    if name.endswith(".txt"):
                        os.remove(os.path.join(self.temp, name))
                run = self.post(multipart([text_part("name", "Bob"), text_part("Tovanel-Page", page)]))
                if want is not None:
                    self.assertEqual(run.page, want)
                    self.assertEqual(run.stderr, b"")
                    continue
                self.assertEqual(run.page, gp.builtin_page(b"Bob", b""))
                self.assertNotIn(b"script", run.stdout)
                self.assert_log(run, rb"page file not sent: refused .*: it lies where message and uploaded files "
                                     rb"are kept")


class JsonAnswer(UploadTest):
    def test_the_fields_of_files_left_out_are_listed(self):
        self.use_settings({}, upload_limit="100")
        cases = [
            ("none left out", [file_part("f", "f.txt", b"f" * 100)], b'{"ok":true}'),
            ("one", [file_part("small", "s.txt", b"s"), file_part("big", "b.bin", b"b" * 100)],
             b'{"ok":true,"dropped":["big"]}'),
            ("two, one name with a quote",
             [file_part("first", "1.bin", b"1" * 101), file_part("a%22b", "2.bin", b"2" * 101)],
             b'{"ok":true,"dropped":["first","a\\"b"]}'),
        ]
        for label, parts, want in cases:
            with self.subTest(label):
                self.fresh()
                self.use_settings({}, upload_limit="100")
                run = self.post(multipart([text_part("mailto", "webmaster")] + parts),
                                cgi={"HTTP_ACCEPT": "application/json, text/html;q=0.5"})
                self.assertEqual(run.stdout, b"Status: 200 OK\r\nContent-type: application/json\r\n\r\n" + want + CRLF)
                json.loads(want)
                self.assertIsNotNone(run.args, "mailed without the file")


class BodyLength(UploadTest):
    NEXT = b"NEXT REQUEST: never read"

    def test_never_a_byte_past_the_counted_length(self):
        small = multipart([text_part("name", "Bob"), file_part("f", "f.bin", b"f" * 100)])
        # Past several reads of the gateway's buffer.
        large = multipart([text_part("name", "Bob"), file_part("f", "f.bin", os.urandom(300000))], epilogue=b"bye")
        many = multipart([file_part("f%d" % i, "%d.txt" % i, b"x") for i in range(25)])
        cases = [
            ("a whole body", SHIPPED_LIMIT, small, len(small)),
            ("a body past several reads", SHIPPED_LIMIT, large, len(large)),
            ("a cut body", SHIPPED_LIMIT, many, len(many)),
            ("files off", None, large, len(large)),
            ("a file over the limit", "1000", large, len(large)),
            ("a body that the length cuts in a file", SHIPPED_LIMIT, large, 150000),
        ]
        for label, limit, body, length in cases:
            with self.subTest(label):
                self.fresh()
                self.use_settings({}, upload_limit=limit)
                run = self.post(body[:length], length=length, after=self.NEXT)
                self.assertEqual(run.stdin_offset, length)
                self.assertNotIn(b"NEXT", self.record(run))
                for content in (self.stored(run) or {}).values():
                    self.assertNotIn(b"NEXT", content)


class FreeSpace(UploadTest):
    def test_the_free_space_check_counts_what_this_submission_can_bring(self):
        small = multipart([text_part("name", "Bob"), file_part("f", "f.txt", b"small")])
        large = multipart([text_part("name", "Bob"), file_part("f", "f.txt", b"x" * (1536 * 1024))])
        cases = [
            ("room for the files", "0", str(256 * 1024), small, True),
            ("a small body, though the limit is more than the room", "0", str(2 * 1024 * 1024), small, True),
            ("less room than its announced body may bring", "0", str(2 * 1024 * 1024), large, False),
            ("no minimum set: no check", None, str(2 * 1024 * 1024), small, True),
        ]
        for label, minimum, limit, body, accepted in cases:
            with self.subTest(label):
                self.fresh()
                self.mount_tmpfs(self.temp, "size=1m,mode=0700")
                self.use_settings({"Minimum free space": minimum}, upload_limit=limit)
                run = self.post(body)
                if accepted:
                    self.assertEqual(run.page, gp.builtin_page(b"Bob", b""))
                    self.assertEqual(self.stored(run), {"f.txt": b"small"})
                    continue
                self.assertTrue(run.stdout.startswith(b"Status: 503 Service Unavailable\r\n"), run.stdout[:80])
                self.assertEqual(run.messages, [], "nothing is recorded")
                self.assertIsNone(run.args)
                self.assertRegex(run.stderr, rb"^tovanel: -: refused: less than 0 MiB free in .*\n$")
                self.assertEqual(run.stdin_offset, len(body))

    def test_minimum_free_inodes_counts_the_files_a_submission_can_make(self):
        if TARGET.name != "linux":
            self.skipTest("Windows counts no inodes: nothing stands in for them there")
        files = multipart([text_part("name", "Bob"), file_part("f", "f.txt", b"small")])
        cases = [
            ("a form without files needs one inode", {"Minimum free inodes": "30"}, None, True),
            ("one that may bring 20 files and a folder needs 22", {"Minimum free inodes": "30"}, files, False),
            ("a smaller floor leaves room for them", {"Minimum free inodes": "10"}, files, True),
            ("a floor that cannot be read refuses", {"Minimum free inodes": "many"}, None, False),
        ]
        for label, settings, body, accepted in cases:
            with self.subTest(label):
                self.fresh()
                self.mount_tmpfs(self.temp, "size=1m,nr_inodes=40,mode=0700")
                self.use_settings(settings)
                run = self.post(body) if body else self.run_gateway(
                    {"REQUEST_METHOD": "POST", "CONTENT_TYPE": "application/x-www-form-urlencoded",
                     "CONTENT_LENGTH": "8"}, b"name=Bob")
                if accepted:
                    self.assertEqual(run.page, gp.builtin_page(b"Bob", b""))
                    self.assertEqual(self.stored(run) or {}, {"f.txt": b"small"} if body else {})
                    continue
                self.assertTrue(run.stdout.startswith(b"Status: 503 Service Unavailable\r\n"), run.stdout[:80])
                self.assertEqual(run.messages, [], "nothing is recorded")
                self.assertRegex(run.stderr, rb"tovanel: -: refused: (fewer than 30 inodes free in .*|Minimum free "
                                             rb"inodes cannot be read)\n$")

    def test_the_floor_holds_against_uploads_that_start_together(self):
        """Eight uploads of 7 MiB at once on 50 MiB with a 10 MiB floor: each passes the check before
        recording, and the floor must still hold, crossed by at most about one MiB for each."""
        if TARGET.name != "linux":
            self.skipTest("POSIX file systems of a set size (tmpfs); Wine shows the same code path")
        uploads, mib = 8, 1024 * 1024
        self.mount_tmpfs(self.temp, "size=50m,mode=0700")
        self.use_settings({"Minimum free space": "10"}, upload_limit=str(7 * mib))
        bodies = [multipart([text_part("name", "Bob%d" % n), file_part("f", "f%d.bin" % n, bytes([n]) * (7 * mib - 4096))])
                  for n in range(uploads)]
        env = {"PATH": "/usr/bin:/bin", "TZ": "UTC", "TOVANEL_SETTINGS": self.settings, "TEMP": self.temp,
               "REQUEST_METHOD": "POST", "CONTENT_TYPE": MULTIPART}
        running = [subprocess.Popen([gp.GATEWAY], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    cwd=self.work, env=dict(env, CONTENT_LENGTH=str(len(body)))) for body in bodies]
        for process in running:
            self.addCleanup(process.kill)
        # Every one has passed its check before any writes: the bodies go in
        # turn, a piece to each, so that all are written at once.
        piece = 256 * 1024
        for offset in range(0, len(bodies[0]), piece):
            for process, body in zip(running, bodies):
                process.stdin.write(body[offset:offset + piece])
                process.stdin.flush()
        outputs = []
        for process in running:
            process.stdin.close()
            process.stdin = None
            outputs.append(process.communicate(timeout=30))
        free = os.statvfs(self.temp)
        self.assertGreaterEqual(free.f_bavail * free.f_frsize, (10 - uploads) * mib, "the floor, less its bound")
        not_kept = sum(out.count(b"A file could not be stored and was not sent.") for out, _ in outputs)
        refused = sum(out.startswith(b"Status: 503") for out, _ in outputs)
        records = [n for n in os.listdir(self.temp) if n.endswith(".txt")]
        self.assertEqual(len(records) + refused, uploads, "each submission recorded or refused before it")
        self.assertGreater(not_kept + refused, 0, "not all of them fit")
        for out, err in outputs:
            for line in err.decode().splitlines():
                self.assertRegex(line, r"not kept: \d+ bytes, less than 10 MiB free|refused: less than 10 MiB free")


if __name__ == "__main__":
    gp.main("GATEWAY", "RECORDING_BLAT")
