"""tovanel-admin export against a spool that the built gateway made: the
CSV that a spreadsheet opens, compared with a golden file (formula cells in
values and in headers, a value of several lines, a name given twice, a byte
that is not UTF-8, a kept file), and the JSONL that scripts read.

Usage: admin_export_test.py ADMIN GATEWAY BLAT [unittest options]
"""

import json
import os
import re
import sys
import unittest

import admin_test
from admin_test import AdminTest, closed_port
from uploads_test import MULTIPART, file_part, multipart, text_part

GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "admin_export_golden.csv")
# Each row's time and message file, which the clock decides.
ROW_START = re.compile(rb"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4},Tovanel\d+-\d{6}(-\d+)?\.txt,", re.M)

FIRST = (b"mailto=webmaster&subject=%3DHYPERLINK(%22http://127.0.0.1/%22)&phone=%2B49+30+1234"
         b"&comment=line+one%0D%0Aline+two%2C+%22quoted%22&tag=a&tag=b&%3DSUM(A1)=1&-x=%40cmd"
         b"&tabbed=%09x&wide=%EF%BC%9D1%2B1&note=caf%FF&plain=just+text")


def second():
    return multipart([text_part("mailto", "webmaster"), text_part("subject", "Second"),
                      text_part("email", "ann@example.org"),
                      file_part("upload", "C:\\fakepath\\report one.pdf", b"%PDF-1 one"),
                      file_part("upload2", "report one.pdf", b"%PDF-1 two")])


class Export(AdminTest):
    def make_spool(self):
        self.use_server(closed_port(), {"Keep line breaks": "yes"})
        self.submit(FIRST)
        self.submit(second(), MULTIPART)

    def export(self, *args):
        done = self.admin("export", *args)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done

    def test_csv_is_the_golden_file(self):
        self.make_spool()
        done = self.export("--bom")
        self.assertTrue(done.stdout.startswith(b"\xef\xbb\xbf"))
        got = ROW_START.sub(b"TIME,FILE,", done.stdout[3:])
        with open(GOLDEN, "rb") as f:
            self.assertEqual(got.decode(), f.read().decode())
        self.assertEqual(done.stderr, b"")
        without_bom = self.export()
        self.assertEqual(without_bom.stdout, done.stdout[3:])

    def test_fields_choose_the_columns_and_since_the_rows(self):
        self.make_spool()
        done = self.export("--fields", "email,subject,missing")
        lines = done.stdout.split(b"\r\n")
        self.assertEqual(lines[0], b"time,file,state,email,subject,missing")
        self.assertTrue(lines[1].endswith(b',not mailed,,"\'=HYPERLINK(""http://127.0.0.1/"")",'), lines[1])
        self.assertTrue(lines[2].endswith(b",not mailed,ann@example.org,Second,"), lines[2])
        self.assertEqual(self.export("--since", "2999-01-01").stdout, b"time,file,state\r\n")

    def test_jsonl_keeps_values_raw(self):
        self.make_spool()
        done = self.export("--format", "jsonl")
        rows = [json.loads(line) for line in done.stdout.decode("utf-8").splitlines()]
        self.assertEqual(sorted(row["file"] for row in rows), self.messages())
        first, second_row = rows
        self.assertEqual(first["state"], "not mailed")
        self.assertEqual(first["fields"], {
            "mailto": "webmaster", "subject": '=HYPERLINK("http://127.0.0.1/")', "phone": "+49 30 1234",
            "comment": 'line one\nline two, "quoted"', "tag": "a; b", "=SUM(A1)": "1", "-x": "@cmd",
            "tabbed": "\tx", "wide": "\uff1d1+1", "note": "caf\ufffd", "plain": "just text"})
        self.assertEqual(list(first["fields"]), ["mailto", "subject", "phone", "comment", "tag", "=SUM(A1)", "-x",
                                                 "tabbed", "wide", "note", "plain"])
        self.assertEqual(second_row["fields"]["upload"], "report_one.pdf")
        self.assertEqual(second_row["fields"]["upload2"], "report_one-2.pdf")
        chosen = self.export("--format", "jsonl", "--fields", "email")
        self.assertEqual([json.loads(line)["fields"] for line in chosen.stdout.splitlines()],
                         [{}, {"email": "ann@example.org"}])

    def test_a_raw_body_is_one_value(self):
        self.use_server(closed_port())
        self.submit(b'{"name": "Ann",\n "note": "x"}', "application/json")
        (row,) = [json.loads(line) for line in self.export("--format", "jsonl").stdout.splitlines()]
        self.assertEqual(row["fields"], {"Input": '{"name": "Ann",\n "note": "x"}'})

    def test_more_than_a_hundred_columns_name_fields(self):
        self.use_server(closed_port(), {"Max form bytes": "100000"})
        self.submit(b"&".join(b"f%d=%d" % (n, n) for n in range(120)))
        done = self.export()
        self.assertEqual(done.stdout.split(b"\r\n")[0].count(b","), 122)
        self.assertIn(b"export: 123 columns; choose the fields with --fields a,b,c", done.stderr)

    def test_options_of_other_commands_are_refused(self):
        for args in (["export", "--format", "xml"], ["export", "--format", "jsonl", "--bom"], ["list", "--bom"],
                     ["export", "--yes"], ["export", "--fields", ""]):
            with self.subTest(args):
                done = self.admin(*args)
                self.assertEqual(done.returncode, 64, done.stderr)
                self.assertIn(b"usage: tovanel-admin", done.stderr)


if __name__ == "__main__":
    admin_test.ADMIN, admin_test.GATEWAY, admin_test.BLAT = (os.path.abspath(a) for a in sys.argv[1:4])
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)
