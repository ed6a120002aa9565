"""The content rules in the built gateway: Max links, Blocked words, Blocked
senders and Allowed fields, each at and past its limit, in a form-encoded
and a multipart post, under both bot verdicts; the answer never tells which
rule failed, the log line and the state do.

Usage: content_rules_program_test.py GATEWAY RECORDING_BLAT [unittest options]
With TOVANEL_TARGET=wine both are the Windows builds, run under Wine.
"""

import os
import urllib.parse

import gateway_harness as gp
from gateway_harness import HEADER, TARGET
from settings_file import GATEWAY_KEY, MAILER_KEY, Raw
from uploads_test import MULTIPART, file_part, multipart, text_part

PAGE = HEADER + gp.builtin_page(b"Ann", b"webmaster")
REFUSAL = (b"Status: 403 Forbidden\r\n" + HEADER + b"<HEAD><TITLE>Submission not accepted</TITLE></HEAD>\r\n"
           b"<BODY>Your submission was not accepted. Please try again later.</BODY></HTML>\r\n")
BASE = [("mailto", "webmaster"), ("subject", "Hello"), ("name", "Ann")]
WORDS = {"links": b"more links than Max links", "blocked-word": b"a phrase of Blocked words",
         "blocked-sender": b"a sender of Blocked senders", "field-not-allowed": b"a field not in Allowed fields"}

# (label, settings, the pairs beside BASE, the codes of the rules that catch them)
CASES = [
    ("links at the limit", {"Max links": "2"}, [("comment", "see http://a.example and www.b.example")], []),
    ("links past the limit", {"Max links": "2"},
     [("comment", "see http://a.example and www.b.example"), ("website", "HTTPS://c.example")], ["links"]),
    ("no link allowed", {"Max links": "0"}, [("comment", "https://www.a.example")], ["links"]),
    ("a scheme and its www count once", {"Max links": "1"}, [("comment", "https://www.a.example")], []),
    ("a phrase that stands in a longer word", {"Blocked words": "casino, free money"},
     [("comment", "casinos and freemoney")], []),
    ("a blocked word", {"Blocked words": "casino, free money"}, [("comment", "Our Casino!")], ["blocked-word"]),
    ("a blocked phrase in the subject", {"Blocked words": "casino, free money"}, [("subject", "FREE money")],
     ["blocked-word"]),
    ("a sender of another domain", {"Blocked senders": "spam@example.net, @spam.example"},
     [("sender", "ann@example.org")], []),
    ("a blocked address", {"Blocked senders": "spam@example.net, @spam.example"},
     [("sender", "Spam@Example.NET")], ["blocked-sender"]),
    ("a subdomain of a blocked domain", {"Blocked senders": "spam@example.net, @spam.example"},
     [("sender", "bot@mail.spam.example")], ["blocked-sender"]),
    ("the always allowed names and the listed ones", {"Allowed fields": "comment, phone"},
     [("sender", "ann@example.org"), ("comment", "hi"), ("phone", "1")], []),
    ("a field that is not listed", {"Allowed fields": "comment, phone"}, [("comment", "hi"), ("fax", "2")],
     ["field-not-allowed"]),
    ("every rule at once", {"Max links": "0", "Blocked words": "casino", "Blocked senders": "@spam.example",
                            "Allowed fields": "comment"},
     [("sender", "bot@spam.example"), ("comment", "casino at www.a.example"), ("fax", "2")],
     ["links", "blocked-word", "blocked-sender", "field-not-allowed"]),
]


def form_body(pairs):
    return urllib.parse.urlencode(pairs).encode()


def multipart_body(pairs):
    return multipart([text_part(name, value) for name, value in pairs])


def post(body, content_type, **cgi):
    return dict({"REQUEST_METHOD": "POST", "CONTENT_TYPE": content_type, "CONTENT_LENGTH": str(len(body))}, **cgi)


class ContentRulesTest(gp.GatewayTest):
    def use_rules(self, rules):
        gateway = {"Allowed recipients": "webmaster", "Honeypot field": "website_url", "Max upload bytes": "100000"}
        gateway.update(rules)
        self.write_settings({MAILER_KEY: {"SMTP server": "smtp.example.org"}, GATEWAY_KEY: gateway})

    def state(self):
        with open(os.path.join(self.temp, "tovanel.state"), "rb") as f:
            return f.read().splitlines()[-1].split(b"\t")

    def log_line(self, run, words):
        return b"tovanel: " + self.record_path(run) + b": not mailed: " + words + TARGET.line_end

    def record_path(self, run):
        return TARGET.path(os.path.join(self.temp, self.message_name(run)))

    def assert_held(self, run, codes):
        self.assertEqual(run.stdout, PAGE, "answered as a mailed submission")
        self.assertIsNone(run.args, "not mailed")
        self.assertEqual(run.stderr, self.log_line(
            run, b"held: bot checks failed: " + b"; ".join(WORDS[code] for code in codes)))
        self.assertEqual(self.state()[2:4], [b"held", ",".join(codes).encode()])

    def assert_mailed(self, run):
        self.assertEqual(run.stdout, PAGE)
        self.assertEqual(run.mailed_file, self.record_path(run))
        self.assertEqual(run.stderr, b"")
        self.assertEqual(self.state()[2], b"mailed")

    def test_each_rule_at_and_past_its_limit(self):
        for encoding, make, content_type in (("form-encoded", form_body, "application/x-www-form-urlencoded"),
                                             ("multipart", multipart_body, MULTIPART)):
            for label, rules, pairs, codes in CASES:
                with self.subTest(encoding=encoding, case=label):
                    self.fresh()
                    self.use_rules(rules)
                    names = [name for name, _ in pairs]
                    sent = [pair for pair in BASE if pair[0] not in names] + pairs
                    body = make(sent)
                    run = self.run_gateway(post(body, content_type), body)
                    if codes:
                        self.assert_held(run, codes)
                    else:
                        self.assert_mailed(run)
                    for name, value in sent:
                        self.assertIn(name.encode() + b" = " + value.encode() + b" \r\n", self.record(run))

    def test_a_file_field_needs_its_name_listed_and_its_file_name_counts_its_links(self):
        cases = [
            ("listed", {"Allowed fields": "upload"}, "notes.txt", []),
            ("not listed", {"Allowed fields": "comment"}, "notes.txt", ["field-not-allowed"]),
            ("a link in the file's name", {"Max links": "0"}, "www.spam.example.txt", ["links"]),
        ]
        for label, rules, file_name, codes in cases:
            with self.subTest(label):
                self.fresh()
                self.use_rules(rules)
                body = multipart([text_part(name, value) for name, value in BASE]
                                 + [file_part("upload", file_name, b"bytes of the file")])
                run = self.run_gateway(post(body, MULTIPART), body)
                if codes:
                    self.assert_held(run, codes)
                else:
                    self.assert_mailed(run)

    def test_the_honeypot_stays_out_of_the_rules_and_comes_after_them(self):
        self.use_rules({"Allowed fields": "comment", "Max links": "0"})
        body = form_body(BASE + [("website_url", "")])
        self.assert_mailed(self.run_gateway(post(body, "application/x-www-form-urlencoded"), body))
        self.fresh()
        self.use_rules({"Allowed fields": "comment", "Max links": "0"})
        trap = form_body(BASE + [("website_url", "http://spam.example"), ("fax", "2")])
        run = self.run_gateway(post(trap, "application/x-www-form-urlencoded"), trap)
        self.assert_held(run, ["field-not-allowed"])

    def test_refuse_answers_with_the_refusal_and_names_no_rule(self):
        self.use_rules({"Max links": "0", "Bot verdict": "refuse"})
        body = form_body(BASE + [("comment", "www.a.example")])
        cases = [
            ("HTML", {}, REFUSAL),
            ("JSON", {"HTTP_ACCEPT": "application/json"},
             b'Status: 403 Forbidden\r\nContent-type: application/json\r\n\r\n{"ok":false,"error":"refused"}\r\n'),
        ]
        for label, cgi, answer in cases:
            with self.subTest(label):
                run = self.run_gateway(post(body, "application/x-www-form-urlencoded", **cgi), body)
                self.assertEqual(run.stdout, answer)
                self.assertIsNone(run.args)
                self.assertEqual(run.stderr,
                                 self.log_line(run, b"refused: bot checks failed: more links than Max links"))
                self.assertEqual(self.state()[2], b"refused")
                os.remove(os.path.join(self.temp, self.message_name(run)))

    def test_a_list_that_cannot_be_used_catches_every_submission(self):
        cases = [("Blocked words", "blocked-word"), ("Blocked senders", "blocked-sender"),
                 ("Allowed fields", "field-not-allowed")]
        for setting, code in cases:
            with self.subTest(setting):
                self.fresh()
                self.use_rules({setting: Raw("hex:41,42")})
                body = form_body(BASE + [("comment", "hello")])
                run = self.run_gateway(post(body, "application/x-www-form-urlencoded"), body)
                self.assertEqual(run.stdout, PAGE)
                self.assertIsNone(run.args)
                self.assertIn(b"not mailed: held: bot checks failed: " + WORDS[code], run.stderr)
                self.assertIn(b'"' + setting.encode() + b'"', run.stderr, "the settings line names it")

    def test_rules_that_are_not_set_leave_every_submission_as_it_was(self):
        self.use_rules({})
        body = form_body(BASE + [("comment", "casino http://a http://b http://c http://d"), ("fax", "2")])
        self.assert_mailed(self.run_gateway(post(body, "application/x-www-form-urlencoded"), body))


if __name__ == "__main__":
    gp.main("GATEWAY", "RECORDING_BLAT")
