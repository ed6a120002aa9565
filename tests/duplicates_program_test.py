"""Duplicates: the built gateway with "Duplicate window" set records a second
copy of the same content from the same client, answers it as mailed and
does not mail it; its state names the first copy.

Usage: duplicates_program_test.py GATEWAY RECORDING_BLAT [unittest options]
With TOVANEL_TARGET=wine both are the Windows builds, run under Wine; the
cases that plant POSIX files (FIFOs, modes) are then skipped.
"""

import os
import re
import time

import gateway_harness as gp
from gateway_harness import HEADER, TARGET
from settings_file import GATEWAY_KEY, MAILER_KEY
from uploads_test import MULTIPART, file_part, multipart, text_part

ON_LINUX = TARGET.name == "linux"
STATE = re.compile(rb"[^\t]+\t(Tovanel[0-9-]+\.txt)\t([a-z ]+)\t([A-Za-z0-9.-]+)\trecipients=(\d+)\tfiles=(\d+)\n")
PAGE = HEADER + gp.builtin_page(b"Ann", b"webmaster")
FORM = b"mailto=webmaster&subject=Hello&name=Ann&comment=Two+of+each"


def form_post(body, **cgi):
    return dict({"REQUEST_METHOD": "POST", "CONTENT_TYPE": "application/x-www-form-urlencoded",
                 "CONTENT_LENGTH": str(len(body)), "REMOTE_ADDR": "192.0.2.7"}, **cgi)


def multipart_body(content=b"the file's bytes", comment="Two of each"):
    return multipart([text_part("mailto", "webmaster"), text_part("name", "Ann"), text_part("comment", comment),
                      file_part("upload", "notes.txt", content)])


def multipart_post(body, **cgi):
    return dict(form_post(body, **cgi), CONTENT_TYPE=MULTIPART)


class DuplicatesTest(gp.GatewayTest):
    def setUp(self):
        super().setUp()
        self.use_window("60")

    def use_window(self, window, **more):
        gateway = {"Allowed recipients": "webmaster", "Max upload bytes": "100000", "Honeypot field": "website_url"}
        if window is not None:
            gateway["Duplicate window"] = window
        gateway.update(more)
        self.write_settings({MAILER_KEY: {"SMTP server": "smtp.example.org"}, GATEWAY_KEY: gateway})

    def submit(self, body, cgi, blat_exit=None):
        before = set(os.listdir(self.temp))
        run = self.run_gateway(cgi, body, blat_exit=blat_exit)
        made = [n for n in os.listdir(self.temp) if n not in before and n.endswith(".txt")]
        self.assertEqual(len(made), 1, made)
        return run, made[0]

    def states(self):
        path = os.path.join(self.temp, "tovanel.state")
        if not os.path.exists(path):
            return []
        with open(path, "rb") as f:
            return [STATE.fullmatch(line).groups() for line in f.read().splitlines(keepends=True)]

    def assert_duplicate(self, run, name, first):
        self.assertEqual(run.stdout, PAGE, "answered as a mailed submission")
        self.assertIsNone(run.args, "not mailed")
        self.assertEqual(run.stderr, b"tovanel: %s: not mailed: duplicate of %s%s"
                         % (TARGET.path(os.path.join(self.temp, name)), first.encode(), TARGET.line_end))
        self.assertEqual(self.states()[-1][:3], (name.encode(), b"duplicate", first.encode()))
        with open(os.path.join(self.temp, name), "rb") as f:
            self.assertIn(b"comment = ", f.read(), "the duplicate is recorded")

    def assert_mailed(self, run, name):
        self.assertEqual(run.stdout, PAGE)
        self.assertIsNotNone(run.args, "mailed")
        self.assertEqual(run.mailed_file, TARGET.path(os.path.join(self.temp, name)))
        self.assertEqual(self.states()[-1][:2], (name.encode(), b"mailed"))

    def test_a_second_copy_within_the_window_is_recorded_and_not_mailed(self):
        cases = [("form-encoded", FORM, form_post(FORM)),
                 ("multipart", multipart_body(), multipart_post(multipart_body()))]
        for label, body, cgi in cases:
            with self.subTest(label):
                self.fresh()
                first_run, first = self.submit(body, cgi)
                self.assert_mailed(first_run, first)
                self.assertEqual(first_run.stderr, b"")
                second_run, second = self.submit(body, cgi)
                self.assert_duplicate(second_run, second, first)
                third_run, third = self.submit(body, cgi)
                self.assert_duplicate(third_run, third, first)

    def test_what_the_content_leaves_out_makes_no_other_content(self):
        first_run, first = self.submit(FORM, form_post(FORM))
        self.assert_mailed(first_run, first)
        body = FORM + b"&Tovanel-Page=&website_url="
        run, name = self.submit(body, form_post(body))
        self.assert_duplicate(run, name, first)

    def test_other_content_another_client_and_a_changed_file_are_first_copies(self):
        self.assert_mailed(*self.submit(FORM, form_post(FORM)))
        other = FORM + b"+and+more"
        self.assert_mailed(*self.submit(other, form_post(other)))
        self.assert_mailed(*self.submit(FORM, form_post(FORM, REMOTE_ADDR="192.0.2.8")))
        body = multipart_body()
        self.assert_mailed(*self.submit(body, multipart_post(body)))
        changed = multipart_body(content=b"the file's other bytes")
        self.assert_mailed(*self.submit(changed, multipart_post(changed)))
        run, name = self.submit(changed, multipart_post(changed))
        self.assertEqual(self.states()[-1][1], b"duplicate")

    def test_after_a_first_copy_that_was_not_mailed_the_next_one_is_mailed(self):
        run, first = self.submit(FORM, form_post(FORM), blat_exit=75)
        self.assertEqual(self.states()[-1][:2], (first.encode(), b"not mailed"))
        run, second = self.submit(FORM, form_post(FORM))
        self.assert_mailed(run, second)
        run, third = self.submit(FORM, form_post(FORM))
        self.assert_duplicate(run, third, second)

    def test_a_first_copy_that_the_honeypot_held_leaves_the_next_one_free(self):
        trap = FORM + b"&website_url=http://spam.example"
        run, first = self.submit(trap, form_post(trap))
        self.assertEqual(self.states()[-1][:2], (first.encode(), b"honeypot"))
        run, second = self.submit(FORM, form_post(FORM))
        self.assert_mailed(run, second)

    def test_past_the_window_the_same_content_is_mailed_again(self):
        self.use_window("1")
        run, first = self.submit(FORM, form_post(FORM))
        self.assert_mailed(run, first)
        run, second = self.submit(FORM, form_post(FORM))
        self.assert_duplicate(run, second, first)
        time.sleep(2.5)
        run, third = self.submit(FORM, form_post(FORM))
        self.assert_mailed(run, third)

    def test_json_gets_the_answer_of_a_mailed_submission(self):
        cgi = form_post(FORM, HTTP_ACCEPT="application/json")
        first = self.run_gateway(cgi, FORM)
        second = self.run_gateway(cgi, FORM)
        self.assertEqual(second.stdout, first.stdout)
        self.assertTrue(second.stdout.endswith(b'{"ok":true}\r\n'), second.stdout)
        self.assertIsNone(second.args)

    def test_without_the_setting_every_copy_is_mailed_and_no_file_is_made(self):
        self.use_window(None)
        for _ in range(2):
            run, name = self.submit(FORM, form_post(FORM))
            self.assert_mailed(run, name)
            self.assertEqual(run.stderr, b"")
        self.assertFalse(os.path.exists(os.path.join(self.temp, "tovanel.duplicates")))

    def test_an_unusable_window_is_taken_as_sixty_seconds(self):
        self.use_window("forever")
        run, first = self.submit(FORM, form_post(FORM))
        self.assertIn(b'"Duplicate window"', run.stderr)
        self.assertIn(b"taken as 60", run.stderr)
        run, second = self.submit(FORM, form_post(FORM))
        self.assertEqual(self.states()[-1][:3], (second.encode(), b"duplicate", first.encode()))

    def test_a_file_that_cannot_be_used_lets_every_copy_through_with_a_log_line(self):
        if not ON_LINUX:
            self.skipTest("POSIX files (FIFOs, modes); Wine shows none of them")
        os.mkfifo(os.path.join(self.temp, "tovanel.duplicates"))
        for _ in range(2):
            run, name = self.submit(FORM, form_post(FORM))
            self.assert_mailed(run, name)
            self.assertIn(b"duplicates not looked for: refused ", run.stderr)

    def test_a_shared_spool_is_not_checked_with_a_log_line(self):
        if not ON_LINUX:
            self.skipTest("POSIX files (FIFOs, modes); Wine shows none of them")
        os.chmod(self.temp, 0o777)
        for _ in range(2):
            run, name = self.submit(FORM, form_post(FORM))
            self.assertIsNotNone(run.args)
            self.assertIn(b": duplicates not looked for: " + self.temp.encode() + b": is writable by group or others\n",
                          run.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.temp, "tovanel.duplicates")))


if __name__ == "__main__":
    gp.main("GATEWAY", "RECORDING_BLAT")
