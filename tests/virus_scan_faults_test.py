"""What the gateway does when the virus scanner cannot give an answer, with
a stand-in scanner (scanner_stub.py) that refuses, stalls past "Virus scan
seconds", drops the connection, answers an error or garbage, each under
both values of "Virus scan unavailable"; and a socket in a folder that
others may write in. Through the built gateway with the recording mailer.

Usage: virus_scan_faults_test.py GATEWAY RECORDING_BLAT [unittest options]

With TOVANEL_TARGET=wine both are the Windows builds, run under Wine
(gateway_target.py): the scanner is reached over TCP there, and the Unix
socket cases are left out.
"""

import os
import shutil

import gateway_harness as gp
from gateway_harness import TARGET
from scanner_stub import StubScanner, closed_port
from uploads_test import UploadTest, file_part, multipart, record_lines, text_part

NOT_STORED_NOTICE = b"<P>A file could not be stored and was not sent.</P>"
# Larger than one INSTREAM chunk, so that it goes in more than one.
REPORT = b"%PDF-1.7\n" + bytes(range(256)) * 300


class ScannerFaults(UploadTest):
    def scanner(self, behaviour, unix_path=None):
        stub = StubScanner(behaviour, unix_path)
        self.addCleanup(stub.stop)
        return stub

    def submit(self, address, unavailable=None):
        values = {"Virus scanner": address, "Virus scan seconds": "1"}
        if unavailable:
            values["Virus scan unavailable"] = unavailable
        self.use_settings(values)
        return self.post(multipart([text_part("mailto", "webmaster"), text_part("name", "Bob"),
                                    file_part("report", "report.pdf", REPORT)]))

    def check_kept(self, run):
        self.assertEqual(self.record(run), record_lines(("mailto", "webmaster"), ("name", "Bob"),
                                                        ("report", "report.pdf (%d bytes)" % len(REPORT))))
        self.assertEqual(self.stored(run), {"report.pdf": REPORT})
        self.assertEqual(self.attached(run), self.paths_in_folder(run, ["report.pdf"]))
        self.assertEqual(run.page, gp.builtin_page(b"Bob", b"webmaster"))

    def check_not_kept(self, run, why):
        self.assertEqual(self.record(run), record_lines(
            ("mailto", "webmaster"), ("name", "Bob"),
            ("report", "report.pdf (%d bytes, not kept: not scanned)" % len(REPORT))))
        self.assertIsNone(self.stored(run))
        self.assertEqual(self.attached(run), [])
        self.assertEqual(run.page, gp.builtin_page(b"Bob", b"webmaster") + NOT_STORED_NOTICE)
        self.assert_log(run, rb'file of field "report" not kept: %d bytes, not scanned: ' % len(REPORT) + why)

    def test_a_clean_file_is_streamed_whole_in_chunks_and_kept(self):
        stub = self.scanner("ok")
        run = self.submit(stub.address)
        self.check_kept(run)
        self.assertEqual(run.stderr, b"")
        self.assertEqual(stub.streamed, [REPORT])

    def test_each_fault_follows_virus_scan_unavailable(self):
        faults = [("refuses to connect", None, rb'scanner "127\.0\.0\.1:\d+": cannot connect to 127\.0\.0\.1:\d+: .+'),
                  ("stalls past the wait", "stall", rb'scanner "127\.0\.0\.1:\d+": cannot receive on the connection: '
                                                    rb'no answer in time'),
                  ("drops the connection", "drop", rb'scanner "127\.0\.0\.1:\d+": .+'),
                  ("answers an error", "error", rb'scanner "127\.0\.0\.1:\d+": not a reply: '
                                                rb'"stream: Can\'t allocate memory ERROR"'),
                  ("answers garbage", "garbage", rb'scanner "127\.0\.0\.1:\d+": not a reply: "\?\[2J220 hello there"')]
        for label, behaviour, why in faults:
            for unavailable in [None, "refuse", "keep", "KEEP", "sometimes"]:
                with self.subTest(label, unavailable=unavailable):
                    self.fresh()
                    address = self.scanner(behaviour).address if behaviour else "127.0.0.1:%d" % closed_port()
                    run = self.submit(address, unavailable)
                    if unavailable in ("keep", "KEEP"):
                        self.check_kept(run)
                        self.assert_log(run, rb'file of field "report" kept unscanned: ' + why)
                    elif unavailable == "sometimes":
                        # Unusable: taken as refuse, with its own line first.
                        lines = run.stderr.replace(b"\r\n", b"\n").splitlines()
                        self.assertRegex(lines[0], rb'^tovanel: settings: .*"Virus scan unavailable" is neither '
                                                   rb'"refuse" nor "keep"; taken as refuse$')
                        run.stderr = b"\n".join(lines[1:])
                        self.check_not_kept(run, why)
                    else:
                        self.check_not_kept(run, why)

    def test_a_scanner_setting_that_cannot_be_used_scans_nothing_and_keeps_nothing(self):
        for value in ["localhost:3310", "127.0.0.1:0", "clamd.ctl", ""]:
            with self.subTest(value):
                self.fresh()
                run = self.submit(value)
                lines = run.stderr.replace(b"\r\n", b"\n").splitlines()
                self.assertRegex(lines[0], rb'^tovanel: settings: .*"Virus scanner".*; taken as a scanner that '
                                           rb'cannot be reached$')
                run.stderr = b"\n".join(lines[1:])
                self.check_not_kept(run, rb'"Virus scanner" cannot be used')

    def test_a_socket_in_a_folder_that_others_may_write_in_is_not_used(self):
        if TARGET.name == "wine":
            self.skipTest("Windows reaches the scanner over TCP only")
        shared = os.path.join(self.root, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o777)
        stub = self.scanner("ok", os.path.join(shared, "clamd.ctl"))
        run = self.submit(stub.address, "keep")
        self.check_kept(run)
        self.assert_log(run, rb'file of field "report" kept unscanned: scanner ".*/shared/clamd\.ctl": refused '
                             rb'.*/shared/clamd\.ctl: its folder is writable by others')
        self.assertEqual(stub.connections, 0)
        # The same socket in a folder of its own is used.
        shutil.rmtree(self.temp)
        os.mkdir(self.temp)
        os.chmod(shared, 0o755)
        run = self.submit(stub.address, "keep")
        self.check_kept(run)
        self.assertEqual(stub.connections, 1)


if __name__ == "__main__":
    gp.main("GATEWAY", "RECORDING_BLAT")
