"""Which uploaded files are kept, by "Allowed upload types": each file's
name and first bytes, through the built gateway with the recording mailer:
the record lines, the files folder, the notice, JSON's dropped list, the
log lines, and the -attachtype after each -attach.

Usage: upload_types_test.py GATEWAY RECORDING_BLAT [unittest options]

With TOVANEL_TARGET=wine both are the Windows builds, run under Wine
(gateway_target.py), where the outside mailer takes no -attachtype.
"""

import io
import json
import zipfile

import gateway_harness as gp
from gateway_harness import TARGET
from uploads_test import UploadTest, file_part, multipart, record_lines, text_part

SHIPPED_TYPES = "pdf, jpg, jpeg, png, gif, webp, txt, csv, docx, xlsx, odt, ods, zip"
TYPE_NOTICE = b"<P>A file of a type that is not accepted was not sent.</P>"
PNG = b"\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89"
DOCX_TYPE = b"application/vnd.openxmlformats-officedocument.wordprocessingml.document"


def real_docx():
    """A ZIP as a word processor writes one, made here."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        z.writestr("[Content_Types].xml", '<?xml version="1.0"?><Types/>')
        z.writestr("word/document.xml", '<?xml version="1.0"?><w:document/>')
    return out.getvalue()


# (field, visitor's file name, content, the type it is kept as or None),
# in the order a form sends them.
FIXTURES = [
    ("png_as_exe", "photo.exe", PNG, None),
    ("svg_as_jpg", "photo.jpg", b'<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>', None),
    ("pdf_exe", "a.pdf.exe", b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n", None),
    ("invoice", "invoice.PDF", b"%PDF-1.4\n" + bytes(range(256)) * 8 + b"\n%%EOF\n", b"application/pdf"),
    ("html_txt", "notes.txt", b"\xef\xbb\xbf\r\n<!DOCTYPE html>\n<html><body onload=x()>", None),
    ("script", "tool.txt", b"#!/bin/sh\necho hello\n", None),
    ("empty_txt", "empty.txt", b"", b"text/plain"),
    ("empty_pdf", "empty.pdf", b"", None),
    ("docx", "cv.docx", real_docx(), DOCX_TYPE),
    ("fake_docx", "letter.docx", b"Dear staff, this is no ZIP.", None),
    ("utf16", "unicode.txt", "\ufeffDear staff".encode("utf-16-le"), None),
    ("late_nul", "log.txt", b"plain text line\n" * 200 + b"\0binary from here", None),
    ("photo", "photo.png", PNG, b"image/png"),
    ("latin1", "list.csv", "name;town\nB\u00e4r;K\u00f6ln \u20ac\n".encode("cp1252"), b"text/csv"),
]


def fixture_parts():
    return [file_part(field, name, content) for field, name, content, _ in FIXTURES]


def expected_record(first=(("mailto", "webmaster"), ("name", "Bob")), last=()):
    """The record of the text pairs `first`, the fixtures, and the pairs `last`."""
    lines = list(first)
    for field, name, content, kept in FIXTURES:
        detail = "%d bytes" % len(content) if kept else "%d bytes, not kept: type not allowed" % len(content)
        lines.append((field, "%s (%s)" % (name, detail)))
    return record_lines(*lines, *last)


class UploadTypes(UploadTest):
    def post_fixtures(self, cgi=None):
        return self.post(multipart([text_part("mailto", "webmaster"), text_part("name", "Bob")] + fixture_parts()),
                         cgi=cgi)

    def attached_with_types(self, run):
        """The (-attach value, -attachtype value or None) pairs; -attachname values are checked to follow an
        -attach and left out."""
        self.assertEqual(run.args[1:9:2], [b"-s", b"-t", b"-f", b"-server"], run.args)
        rest = run.args[9:]
        found = []
        for option, value in zip(rest[0::2], rest[1::2]):
            if option == b"-attach":
                found.append([value, None])
            else:
                self.assertIn(option, [b"-attachname", b"-attachtype"], run.args)
                self.assertTrue(found, run.args)
                if option == b"-attachtype":
                    self.assertIsNone(found[-1][1], run.args)
                    found[-1][1] = value
        return [tuple(f) for f in found]

    def test_each_file_is_kept_or_refused_by_its_name_and_first_bytes(self):
        self.use_settings({"Allowed upload types": SHIPPED_TYPES})
        run = self.post_fixtures()
        self.assertEqual(self.record(run), expected_record())
        kept = [(field, name, content, kind) for field, name, content, kind in FIXTURES if kind]
        self.assertEqual(self.stored(run), {name: content for _, name, content, _ in kept})
        # The outside mailer on Windows takes no -attachtype.
        wanted = [(path, kind if TARGET.name != "wine" else None)
                  for path, (_, _, _, kind) in zip(self.paths_in_folder(run, [n for _, n, _, _ in kept]), kept)]
        self.assertEqual(self.attached_with_types(run), wanted)
        self.assertEqual(run.page, gp.builtin_page(b"Bob", b"webmaster") + TYPE_NOTICE)
        refused = [(field, content) for field, _, content, kind in FIXTURES if not kind]
        self.assert_log(run, *[rb'file of field "%s" not kept: %d bytes, type not allowed' % (f.encode(), len(c))
                               for f, c in refused])

    def test_a_script_learns_which_fields_were_dropped(self):
        self.use_settings({"Allowed upload types": SHIPPED_TYPES})
        run = self.post_fixtures(cgi={"HTTP_ACCEPT": "application/json"})
        head, _, body = run.stdout.partition(b"\r\n\r\n")
        self.assertIn(b"Status: 200 OK", head)
        self.assertEqual(json.loads(body), {"ok": True, "dropped": [f for f, _, _, kind in FIXTURES if not kind]})

    def test_a_refused_file_is_written_no_further_than_its_first_bytes(self):
        # A large file whose first bytes give it away never fills the disk:
        # it is given up once they are in, though all of it is counted. Were
        # it written whole, the 1 MiB file size limit would fail the record.
        self.use_settings({"Allowed upload types": SHIPPED_TYPES})
        big = b"MZ" + b"\0" * (3 * 1024 * 1024)
        run = self.post(multipart([text_part("mailto", "webmaster"), file_part("upload", "setup.pdf", big),
                                   file_part("report", "report.pdf", b"%PDF-1.7\n" + b"x" * 500000)]),
                        limit_file_size=1024 * 1024)
        self.assertEqual(self.record(run), record_lines(
            ("mailto", "webmaster"), ("upload", "setup.pdf (%d bytes, not kept: type not allowed)" % len(big)),
            ("report", "report.pdf (500009 bytes)")))
        self.assertEqual(list(self.stored(run)), ["report.pdf"])

    def test_unset_every_type_is_kept_and_the_mailer_gets_the_arguments_it_always_got(self):
        self.use_settings({})
        run = self.post_fixtures()
        self.assertEqual(self.record(run), record_lines(
            ("mailto", "webmaster"), ("name", "Bob"),
            *[(field, "%s (%d bytes)" % (name, len(content))) for field, name, content, _ in FIXTURES]))
        self.assertEqual([t for _, t in self.attached_with_types(run)], [None] * len(FIXTURES))
        self.assertNotIn(b"-attachtype", run.args)
        self.assertEqual(run.page, gp.builtin_page(b"Bob", b"webmaster"))
        self.assertEqual(run.stderr, b"")

    def test_a_list_that_cannot_be_used_keeps_no_file(self):
        for label, value in [("not a list of extensions", "pdf; txt"), ("an extension with a dot", ".pdf, .txt"),
                             ("empty", "")]:
            with self.subTest(label):
                self.fresh()
                self.use_settings({"Allowed upload types": value})
                run = self.post(multipart([text_part("mailto", "webmaster"), text_part("name", "Bob"),
                                           file_part("invoice", "invoice.pdf", b"%PDF-1.7\n")]))
                self.assertEqual(self.record(run), record_lines(
                    ("mailto", "webmaster"), ("name", "Bob"), ("invoice", "invoice.pdf (9 bytes, not kept: type not allowed)")))
                self.assertIsNone(self.stored(run))
                self.assertEqual(self.attached_with_types(run), [])
                self.assertEqual(run.page, gp.builtin_page(b"Bob", b"webmaster") + TYPE_NOTICE)
                lines = run.stderr.replace(b"\r\n", b"\n").splitlines()
                if value:
                    self.assertRegex(lines[0], rb'^tovanel: settings: .*"Allowed upload types".*; taken as no type '
                                               rb'allowed, keeping no file$')
                    lines = lines[1:]
                self.assertEqual(len(lines), 1, run.stderr)
                self.assertRegex(lines[0], rb'file of field "invoice" not kept: 9 bytes, type not allowed$')


if __name__ == "__main__":
    gp.main("GATEWAY", "RECORDING_BLAT")
