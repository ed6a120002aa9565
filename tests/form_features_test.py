"""What form owners use beyond the first build's form, through the built
gateway with the recording mailer: form-encoded bodies with a charset,
recipients by alias and a default recipient, a redirect after the
submission, JSON answers and CORS for a page's script, and required fields.
Each table checks the exact bytes of the answer, what the mailer was given,
what the message file holds and the log line; a form that uses none of it
gets the first build's bytes.

Usage: form_features_test.py GATEWAY RECORDING_BLAT [unittest options]

With TOVANEL_TARGET=wine both are the Windows builds, run under Wine, and
the settings are imported into Wine's registry (gateway_target.py).
"""

import os
import unittest
import urllib.parse

import gateway_harness as gp
import settings_file
from gateway_harness import ERROR_PAGE, FAILURE_LINE, HEADER, shown

ALIASES_KEY = settings_file.GATEWAY_KEY + r"\Aliases"
FORM_TYPE = "application/x-www-form-urlencoded"
SITE = "https://www.example.org"
SECOND_SITE = "http://127.0.0.1:8080"
ORIGINS = SITE + ", " + SECOND_SITE
JSON_OK = b'{"ok":true}'
REFUSAL_PAGE = (b"<HEAD><TITLE>Submission not accepted</TITLE></HEAD>\r\n"
                b"<BODY>Your submission was not accepted. Please try again later.</BODY></HTML>\r\n")
NOT_SENT_PAGE = (b"<HEAD><TITLE>Message not sent</TITLE></HEAD>\r\n"
                 b"<BODY>Your message was received and kept, but it could not be sent on. Please try again later or "
                 b"reach us another way.</BODY></HTML>\r\n")
# A browser's Accept when it follows a link or submits a form.
BROWSER_ACCEPT = ("text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,"
                  "*/*;q=0.8,application/signed-exchange;v=b3;q=0.7")
# Stands for a TEMP that does not exist, so that the record fails.
MISSING_TEMP = object()
REDIRECT_IGNORED = b" ignored: not a path on this site or a listed origin"

# The typical submission of the first build and what it was answered and
# given then.
TYPICAL = [("mailto", "webmaster"), ("subject", "Hello!"), ("name", "Bob"), ("sender", "bob@example.org")]
TYPICAL_PAIRS = b"mailto = webmaster \r\nsubject = Hello! \r\nname = Bob \r\nsender = bob@example.org \r\n"
TYPICAL_ANSWER = HEADER + gp.builtin_page(b"Bob", b"webmaster")


def typical_call(message_path):
    return [message_path, b"-s", b"Hello!", b"-t", b"webmaster", b"-f", b"bob@example.org", b"-server",
            b"smtp.example.org"]


def query(pairs):
    """A query string or form body of (name, value) pairs, str or bytes."""
    return urllib.parse.urlencode(pairs)


def cors_lines(origin):
    return b"Access-Control-Allow-Origin: " + origin + b"\r\nVary: Origin\r\n" if origin else b""


def html_answer(page, status=None, cors=None):
    return (b"Status: " + status + b"\r\n" if status else b"") + cors_lines(cors) + HEADER + page


def json_answer(status, body, cors=None):
    return (b"Status: " + status + b"\r\n" + cors_lines(cors) + b"Content-type: application/json\r\n\r\n" + body +
            b"\r\n")


def json_error(code):
    return b'{"ok":false,"error":"' + code + b'"}'


def redirect_answer(location, cors=None):
    return b"Status: 303 See Other\r\nLocation: " + location + b"\r\n" + cors_lines(cors) + b"\r\n"


def missing_page(names):
    return (b"<HEAD><TITLE>Missing fields</TITLE></HEAD>\r\n<BODY><H1>Please fill in: " + names +
            b"</H1><P>Go back to the form and try again.</P></BODY></HTML>\r\n")


def missing_answer(names, cors=None):
    return html_answer(missing_page(names), b"422 Unprocessable Content", cors)


class FeatureTest(gp.GatewayTest):
    def use_settings(self, gateway=None, aliases=None):
        """Writes the settings: the mailer's SMTP server, these gateway values and these aliases."""
        keys = {settings_file.MAILER_KEY: {"SMTP server": "smtp.example.org"}}
        if gateway:
            keys[settings_file.GATEWAY_KEY] = gateway
        if aliases:
            keys[ALIASES_KEY] = aliases
        self.write_settings(keys)

    def get(self, pairs, blat_exit=None, referer=SITE + "/contact.html", **cgi):
        """A GET as a page of SITE sends it, with its Referer (None: without one)."""
        env = {"REQUEST_METHOD": "GET", "QUERY_STRING": query(pairs)}
        if referer and "HTTP_ORIGIN" not in cgi:
            env["HTTP_REFERER"] = referer
        return self.run_gateway(dict(env, **cgi), blat_exit=blat_exit)

    def post(self, pairs, content_type=FORM_TYPE, **cgi):
        body = query(pairs).encode()
        return self.run_gateway(dict({"REQUEST_METHOD": "POST", "CONTENT_TYPE": content_type,
                                      "CONTENT_LENGTH": str(len(body))}, **cgi), body)

    def resolved(self, options):
        """The run's options with MISSING_TEMP made a folder that does not exist."""
        if options.get("TEMP") is MISSING_TEMP:
            return dict(options, TEMP=os.path.join(self.root, "missing"))
        return options

    def log_line(self, run, text):
        """The log line about the run's message file, with its path as the gateway names it."""
        return b"tovanel: " + self.message_path(run) + b": " + text + b"\n"

    def logged(self, run):
        return run.stderr.replace(b"\r\n", b"\n")

    def assert_not_mailed(self, run, reason):
        """Recorded, the mailer not started, and the one log line naming the reason."""
        self.assertEqual(len(run.messages), 1, "the record stays")
        self.assertIsNone(run.args, "the mailer was not started")
        self.assertEqual(self.logged(run), self.log_line(run, b"not mailed: " + reason))

    def assert_nothing_left(self, run):
        self.assertEqual(run.messages, [], "nothing recorded")
        self.assertIsNone(run.args, "the mailer was not started")


class FormWithoutFeatures(FeatureTest):
    def test_a_form_that_uses_none_of_it_gets_the_first_builds_answer(self):
        cases = [
            ("no settings of these", {}, {}, {}, False),
            ("aliases and a default recipient set, mailto names no alias", {"Default recipient": "sales"},
             {"sales": "orders@example.org"}, {}, False),
            ("origins listed, a POST names none", {"Allowed origins": ORIGINS}, {}, {}, True),
            ("a browser's Accept header", {}, {}, {"HTTP_ACCEPT": BROWSER_ACCEPT}, False),
            ("JSON named, but not above HTML", {}, {}, {"HTTP_ACCEPT": "application/json, text/html"}, False),
            ("an Origin header and no Allowed origins", {}, {}, {"HTTP_ORIGIN": "https://elsewhere.example"}, False),
            ("a POST of the form type", {}, {}, {}, True),
            ("a POST of the form type with a charset, as scripts send it", {}, {},
             {"CONTENT_TYPE": FORM_TYPE + ";charset=UTF-8"}, True),
        ]
        for label, gateway, aliases, cgi, as_post in cases:
            with self.subTest(label):
                self.fresh()
                self.use_settings(gateway, aliases)
                run = self.post(TYPICAL, **cgi) if as_post else self.get(TYPICAL, **cgi)
                self.assertEqual(run.stdout, TYPICAL_ANSWER)
                self.assertEqual(run.message(), TYPICAL_PAIRS)
                self.assertEqual(run.args, typical_call(self.message_path(run)))
                self.assertEqual(run.stderr, b"")


class MediaTypes(FeatureTest):
    def test_the_media_type_alone_decides_whether_the_body_is_decoded(self):
        body = [("mailto", "webmaster"), ("name", "Bob")]
        decoded = (b"mailto = webmaster \r\nname = Bob \r\n", b"Bob", b"webmaster")
        raw = (b"Input = mailto=webmaster&name=Bob\r\n", b"", b"")
        cases = [
            ("a charset after the type", FORM_TYPE + ";charset=UTF-8", decoded),
            ("blanks and capitals", " Application/X-WWW-Form-URLEncoded ; Charset=utf-8 ", decoded),
            ("a tab before the semicolon", FORM_TYPE + "\t;charset=UTF-8", decoded),
            ("an empty parameter list", FORM_TYPE + ";", decoded),
            ("another type with a charset", "text/plain;charset=UTF-8", raw),
            ("a longer type name", FORM_TYPE + "-x;charset=UTF-8", raw),
            ("the form type only as a parameter", "text/plain;type=" + FORM_TYPE, raw),
        ]
        for label, content_type, (pairs, name, mailto) in cases:
            with self.subTest(label):
                self.fresh()
                run = self.post(body, content_type)
                self.assertEqual(run.message(), pairs)
                self.assertEqual(run.stdout, HEADER + gp.builtin_page(name, mailto))
                self.assert_mailed(run, mailto=mailto)


class Aliases(FeatureTest):
    ALIASES = {
        "sales": "orders@example.org",
        "support": "help@example.org, desk@example.org",
        "Team": "team@example.org",
        "loop": "sales",
        "everyone": ", ".join("person%02d@staff.example.org" % i for i in range(30)),
        "broken": "not an address",
        "empty": "",
        "big1": ", ".join("a%03d@example.org" % i for i in range(130)),
        "big2": ", ".join("b%03d@example.org" % i for i in range(130)),
        "huge": ", ".join("c%03d@example.org" % i for i in range(300)),
        "x@y": "orders@example.org",
    }

    def setUp(self):
        super().setUp()
        # Alias addresses are the administrator's: none of them is listed here.
        self.gateway = {"Allowed recipients": "webmaster", "Max recipients": settings_file.dword(1000)}
        self.use_settings(self.gateway, self.ALIASES)

    def test_an_alias_is_replaced_by_its_addresses_for_the_mailer_only(self):
        everyone = ",".join("person%02d@staff.example.org" % i for i in range(30)).encode()
        cases = [
            ("one address", "sales", b"orders@example.org"),
            ("the name in capitals", "SALES", b"orders@example.org"),
            ("the value name in capitals", "team", b"team@example.org"),
            ("blanks around the entry", " sales ", b"orders@example.org"),
            ("two addresses", "support", b"help@example.org,desk@example.org"),
            ("beside the visitor's own entry", "sales,webmaster", b"orders@example.org,webmaster"),
            ("two aliases", "sales,support", b"orders@example.org,help@example.org,desk@example.org"),
            ("addresses are not expanded again", "loop", b"sales"),
            ("no alias of that name", "webmaster", b"webmaster"),
            ("longer than mailto's 255 bytes", "everyone", everyone),
        ]
        self.assertGreater(len(everyone), 255)
        for label, mailto, want_to in cases:
            with self.subTest(label):
                self.fresh()
                run = self.get([("name", "Bob"), ("mailto", mailto)])
                self.assertEqual(run.stdout, HEADER + gp.builtin_page(b"Bob", mailto.encode()),
                                 "the page shows what the form sent")
                self.assertEqual(run.message(), b"name = Bob \r\nmailto = " + mailto.encode() + b" \r\n")
                self.assert_mailed(run, mailto=want_to)
                self.assertEqual(run.stderr, b"")

    def test_a_submission_that_cannot_be_expanded_is_recorded_and_not_mailed(self):
        cases = [
            ("the visitor's entry beside an alias is not allowed", "sales,someone@example.net", None,
             b'recipient "someone@example.net" is not in Allowed recipients'),
            ("a name holding @ is no alias", "x@y", None, b'recipient "x@y" is not in Allowed recipients'),
            ("an alias that is not an address", "broken", None,
             b'alias "broken": recipient "not an address" is not a plain address'),
            ("an alias that holds nothing", "empty", None, b'alias "empty": holds no address'),
            ("an alias too long to read", "huge", None, b'alias "huge": cannot be read'),
            ("Max recipients counts after the expansion", "support", 1,
             b"2 recipients, more than Max recipients (1)"),
            ("Max recipients counts every alias", "sales,support,team", 3,
             b"4 recipients, more than Max recipients (3)"),
            ("past 4 KiB after the expansion", "big1,big2", None, b"recipients after alias expansion pass 4096 bytes"),
        ]
        for label, mailto, most, reason in cases:
            with self.subTest(label):
                self.fresh()
                if most:
                    self.use_settings(dict(self.gateway, **{"Max recipients": settings_file.dword(most)}),
                                      self.ALIASES)
                run = self.get([("name", "Bob"), ("mailto", mailto)])
                self.assertEqual(run.stdout, HEADER + gp.builtin_page(b"Bob", mailto.encode()) + FAILURE_LINE)
                self.assertEqual(run.message(), b"name = Bob \r\nmailto = " + mailto.encode() + b" \r\n")
                self.assert_not_mailed(run, reason)

    def test_the_not_mailed_line_names_the_expanded_recipients_and_the_record_the_alias(self):
        run = self.get([("name", "Bob"), ("mailto", "support")], blat_exit=1)
        self.assertEqual(run.stdout, HEADER + gp.builtin_page(b"Bob", b"support") + FAILURE_LINE)
        self.assertEqual(run.message(), b"name = Bob \r\nmailto = support \r\n")
        self.assertEqual(run.arg(b"-t"), b"help@example.org,desk@example.org")
        self.assertEqual(self.logged(run), self.log_line(
            run, b"not mailed: blat ended with 1 to help@example.org,desk@example.org"))

    def test_the_default_recipient_takes_a_form_without_mailto(self):
        cases = [
            ("mailto absent, an alias", "support", [], b"help@example.org,desk@example.org"),
            ("mailto empty", "sales", [("mailto", "")], b"orders@example.org"),
            ("mailto only blanks", "sales", [("mailto", "  ")], b"orders@example.org"),
            ("an address not in Allowed recipients", "desk@example.org", [], b"desk@example.org"),
            ("a list of an alias and an address", "sales, ops@example.org", [], b"orders@example.org,ops@example.org"),
            ("the name in capitals", "SUPPORT", [], b"help@example.org,desk@example.org"),
            ("a mailto of the form's own wins", "sales", [("mailto", "webmaster")], b"webmaster"),
        ]
        for label, default, mailto, want_to in cases:
            with self.subTest(label):
                self.fresh()
                self.use_settings(dict(self.gateway, **{"Default recipient": default}), self.ALIASES)
                run = self.get([("name", "Bob")] + mailto)
                sent = mailto[0][1].encode() if mailto else b""
                self.assertEqual(run.stdout, HEADER + gp.builtin_page(b"Bob", sent),
                                 "the page shows what the form sent")
                self.assertEqual(run.message(), b"name = Bob \r\n" + b"".join(
                    b"mailto = " + value.encode() + b" \r\n" for _, value in mailto))
                self.assert_mailed(run, mailto=want_to)
                self.assertEqual(run.stderr, b"")

    def test_a_default_recipient_that_cannot_be_used_refuses(self):
        cases = [
            ("neither an alias nor an address", "nobody here",
             b'Default recipient "nobody here": names neither an alias nor an address'),
            ("an alias that is not an address", "broken",
             b'alias "broken": recipient "not an address" is not a plain address'),
            ("empty", "", b"Default recipient is empty"),
        ]
        for label, default, reason in cases:
            with self.subTest(label):
                self.fresh()
                self.use_settings(dict(self.gateway, **{"Default recipient": default}), self.ALIASES)
                run = self.get([("name", "Bob")])
                self.assertEqual(run.stdout, HEADER + gp.builtin_page(b"Bob", b"") + FAILURE_LINE)
                self.assert_not_mailed(run, reason)


class Redirects(FeatureTest):
    def setUp(self):
        super().setUp()
        self.use_settings({"Allowed origins": ORIGINS, "Honeypot field": "website_url"})

    def submit(self, redirect, extra=(), **kwargs):
        return self.get(TYPICAL + [("Tovanel-Redirect", redirect)] + list(extra), **kwargs)

    def test_a_mailed_submission_is_answered_with_see_other(self):
        cases = [
            ("a path", "/thanks.html"),
            ("a path with a query and a fragment", "/thanks.html?from=contact#top"),
            ("the site's root", "/"),
            ("a listed origin alone", SITE),
            ("a listed origin and a path", SITE + "/thanks"),
            ("a listed origin and a query", SITE + "?sent=1"),
            ("a listed origin and a fragment", SITE + "#sent"),
            ("a listed origin with its default port, in capitals", "HTTPS://WWW.Example.ORG:443/x"),
            ("the second listed origin", SECOND_SITE + "/done"),
        ]
        for label, url in cases:
            with self.subTest(label):
                self.fresh()
                run = self.submit(url)
                self.assertEqual(run.stdout, redirect_answer(url.encode()))
                self.assertEqual(run.message(), TYPICAL_PAIRS + b"Tovanel-Redirect = " + url.encode() + b" \r\n")
                self.assertEqual(run.args, typical_call(self.message_path(run)))
                self.assertEqual(run.stderr, b"")

    def test_a_redirect_that_breaks_the_rule_is_ignored_and_logged(self):
        cases = [
            ("two slashes", b"//evil.example/x"),
            ("an origin not listed", b"https://evil.example/"),
            ("a listed host as a prefix", b"https://www.example.org.evil.example/"),
            ("a listed origin as userinfo", b"https://www.example.org@evil.example/"),
            ("userinfo before a listed host", b"https://user@www.example.org/"),
            ("another scheme of a listed host", b"http://www.example.org/"),
            ("another port of a listed host", b"https://www.example.org:8443/"),
            ("a backslash in a path", b"/a\\b"),
            ("a backslash after the slash", b"/\\evil.example"),
            ("a blank", b"/a b"),
            ("a line end", b"/a\r\nSet-Cookie: x=1"),
            ("a byte above 0x7e", b"/caf\xc3\xa9"),
            ("DEL", b"/a\x7f"),
            ("a relative path", b"thanks.html"),
            ("a script URL", b"javascript:alert(1)"),
            ("another scheme", b"ftp://www.example.org/"),
        ]
        for label, url in cases:
            with self.subTest(label):
                self.fresh()
                run = self.submit(url)
                self.assertEqual(run.stdout, TYPICAL_ANSWER)
                self.assertEqual(run.args, typical_call(self.message_path(run)))
                # The record keeps the value, each line end a blank.
                recorded = url.replace(b"\r", b" ").replace(b"\n", b" ")
                self.assertEqual(run.message(), TYPICAL_PAIRS + b"Tovanel-Redirect = " + recorded + b" \r\n")
                self.assertEqual(self.logged(run),
                                 self.log_line(run, b"Tovanel-Redirect " + shown(recorded) + REDIRECT_IGNORED))

    def test_a_redirect_longer_than_its_field_is_ignored(self):
        url = "/" + "a" * 255
        run = self.submit(url)
        self.assertEqual(run.stdout, TYPICAL_ANSWER)
        self.assertEqual(run.message(), TYPICAL_PAIRS + b"Tovanel-Redirect = " + url.encode() + b" \r\n")
        self.assertEqual(run.args, typical_call(self.message_path(run)))

    def test_without_allowed_origins_only_a_path_on_the_site_is_taken(self):
        self.use_settings({})
        run = self.submit("/thanks.html")
        self.assertEqual(run.stdout, redirect_answer(b"/thanks.html"))
        # A fresh folder: the log line must name this run's one message file.
        self.fresh()
        self.use_settings({})
        run = self.submit(SITE + "/thanks")
        self.assertEqual(run.stdout, TYPICAL_ANSWER)
        self.assertEqual(self.logged(run), self.log_line(
            run, b"Tovanel-Redirect " + shown(SITE.encode() + b"/thanks") + REDIRECT_IGNORED))

    def test_a_submission_caught_by_the_honeypot_is_redirected_as_if_mailed(self):
        run = self.submit("/thanks.html", [("website_url", "http://spam.example")])
        self.assertEqual(run.stdout, redirect_answer(b"/thanks.html"))
        self.assert_not_mailed(run, b'honeypot field "website_url" filled')

    def test_the_redirect_replaces_the_page_file(self):
        self.write_work_file("thanks.htm", b"<P>Thanks</P>")
        run = self.submit("/thanks.html", [("Tovanel-Page", "thanks.htm")])
        self.assertEqual(run.stdout, redirect_answer(b"/thanks.html"))
        self.assert_mailed(run, mailto=b"webmaster")

    def test_a_visitor_never_lands_on_the_thank_you_page_for_a_mail_that_did_not_go(self):
        origin_reason = b'origin of "https://evil.example" not in Allowed origins'
        cases = [
            ("the mailer failed", [], {"blat_exit": 1}, TYPICAL_ANSWER + FAILURE_LINE,
             b"blat ended with 1 to webmaster"),
            ("the recipient is refused", [("mailto", "someone@example.net")], {},
             HEADER + gp.builtin_page(b"Bob", b"someone@example.net") + FAILURE_LINE,
             b'recipient "someone@example.net" is not a local name and no Allowed recipients are set'),
            ("the origin is not listed", [], {"HTTP_ORIGIN": "https://evil.example"}, TYPICAL_ANSWER + FAILURE_LINE,
             origin_reason),
            ("the page file and the mailer failed", [("Tovanel-Page", "thanks.htm")], {"blat_exit": 1},
             HEADER + b"<P>Thanks</P>\r\n" + FAILURE_LINE, b"blat ended with 1 to webmaster"),
        ]
        for label, extra, options, want, reason in cases:
            with self.subTest(label):
                self.fresh()
                self.write_work_file("thanks.htm", b"<P>Thanks</P>")
                self.use_settings({"Allowed origins": ORIGINS})
                pairs = [p for p in TYPICAL if p[0] not in dict(extra)] + list(extra)
                run = self.get(pairs + [("Tovanel-Redirect", "/thanks.html")], **options)
                self.assertEqual(run.stdout, want)
                self.assertEqual(len(run.messages), 1)
                self.assertEqual(self.logged(run), self.log_line(run, b"not mailed: " + reason))

    def test_a_record_that_failed_is_no_redirect(self):
        run = self.get(TYPICAL + [("Tovanel-Redirect", "/thanks.html")], TEMP=os.path.join(self.root, "missing"))
        self.assertEqual(run.stdout, HEADER + ERROR_PAGE)
        self.assertIsNone(run.args)

    def test_a_redirect_to_a_listed_origin_carries_the_cors_lines(self):
        run = self.submit("/thanks.html", HTTP_ORIGIN=SITE)
        self.assertEqual(run.stdout, redirect_answer(b"/thanks.html", SITE.encode()))
        self.assert_mailed(run, mailto=b"webmaster")


class JsonAnswers(FeatureTest):
    def test_json_is_chosen_when_accept_ranks_it_above_html(self):
        cases = [
            ("JSON alone", "application/json", True),
            ("JSON first, HTML lower", "application/json, text/html;q=0.9", True),
            ("HTML lower, named first", "text/html;q=0.5, application/json", True),
            ("both weighed, JSON higher", "application/json;q=0.6, text/html;q=0.5", True),
            ("a JSON range over everything", "application/*, */*;q=0.1", True),
            ("names in capitals", "Application/JSON", True),
            ("HTML by a type range below JSON", "text/*;q=0.2, application/json;q=0.3", True),
            ("JSON and HTML equal", "text/html, application/json", False),
            ("HTML higher", "application/json;q=0.4, text/html", False),
            ("JSON at q=0", "application/json;q=0", False),
            ("everything alike", "*/*", False),
            ("a browser's navigation", BROWSER_ACCEPT, False),
            ("no JSON named", "text/plain", False),
            ("longer than 1 KiB is not read", "application/json, " + "x/y;q=0.1, " * 100, False),
        ]
        for label, accept, want_json in cases:
            with self.subTest(label):
                self.fresh()
                run = self.get(TYPICAL, HTTP_ACCEPT=accept)
                self.assertEqual(run.stdout, json_answer(b"200 OK", JSON_OK) if want_json else TYPICAL_ANSWER)
                self.assertEqual(run.message(), TYPICAL_PAIRS)
                self.assertEqual(run.args, typical_call(self.message_path(run)))

    def test_each_outcome_has_its_status_and_code(self):
        aliases = {"broken": "not an address", "support": "help@example.org, desk@example.org"}
        cases = [
            ("mailed", {}, [], {}, b"200 OK", JSON_OK, "mailed", None),
            ("caught by the honeypot", {"Honeypot field": "website_url"}, [("website_url", "x")], {}, b"200 OK",
             JSON_OK, "recorded", b'honeypot field "website_url" filled'),
            ("the mailer failed", {}, [], {"blat_exit": 1}, b"502 Bad Gateway", json_error(b"not_mailed"), "recorded",
             b"blat ended with 1 to webmaster"),
            ("the recipient is refused", {}, [("mailto", "a@example.net")], {}, b"403 Forbidden",
             json_error(b"refused"), "recorded",
             b'recipient "a@example.net" is not a local name and no Allowed recipients are set'),
            ("too many recipients", {"Max recipients": settings_file.dword(1)}, [("mailto", "support")], {},
             b"403 Forbidden", json_error(b"refused"), "recorded", b"2 recipients, more than Max recipients (1)"),
            ("an alias that cannot be used", {}, [("mailto", "broken")], {}, b"403 Forbidden", json_error(b"refused"),
             "recorded", b'alias "broken": recipient "not an address" is not a plain address'),
            ("the origin is not listed", {"Allowed origins": SITE}, [], {"HTTP_ORIGIN": "https://evil.example"},
             b"403 Forbidden", json_error(b"refused"), "recorded",
             b'origin of "https://evil.example" not in Allowed origins'),
            ("a required field is missing", {}, [("Tovanel-Required", "name, comment")], {},
             b"422 Unprocessable Content", b'{"ok":false,"error":"missing_fields","fields":["comment"]}',
             "recorded", b'required fields missing: "comment"'),
            ("the record cannot be written", {}, [], {"TEMP": MISSING_TEMP}, b"500 Internal Server Error",
             json_error(b"not_recorded"), "nothing", None),
            ("GET where only POST is allowed", {"Allowed methods": "POST"}, [], {}, b"405 Method Not Allowed\r\nAllow: POST",
             json_error(b"method_not_allowed"), "nothing", None),
            ("the free space cannot be known", {"Minimum free space": "a lot"}, [], {}, b"503 Service Unavailable",
             json_error(b"no_space"), "nothing", None),
        ]
        for label, gateway, extra, options, status, body, outcome, reason in cases:
            with self.subTest(label):
                self.fresh()
                self.use_settings(gateway, aliases)
                options = self.resolved(options)
                pairs = [p for p in TYPICAL if p[0] not in dict(extra)] + list(extra)
                run = self.get(pairs, HTTP_ACCEPT="application/json", **options)
                self.assertEqual(run.stdout, json_answer(status, body))
                if outcome == "mailed":
                    self.assertEqual(run.args, typical_call(self.message_path(run)))
                    self.assertEqual(run.stderr, b"")
                elif outcome == "recorded" and "blat_exit" in options:
                    self.assertIsNotNone(run.args, "the mailer was started")
                    self.assertEqual(self.logged(run), self.log_line(run, b"not mailed: " + reason))
                elif outcome == "recorded":
                    self.assert_not_mailed(run, reason)
                else:
                    self.assert_nothing_left(run)

    @unittest.skipIf(gp.TARGET.name == "wine", "the registry has no file that could be unreadable")
    def test_settings_that_cannot_be_read_refuse(self):
        os.remove(self.settings)
        run = self.get(TYPICAL, HTTP_ACCEPT="application/json")
        self.assertEqual(run.stdout, json_answer(b"403 Forbidden", json_error(b"refused")))
        self.assertIsNone(run.args)
        self.assertRegex(run.stderr, rb"^tovanel: \S+\.txt: not mailed: settings file .*\n$")

    def test_a_client_over_its_rate_gets_rate_limited(self):
        self.use_settings({"Submissions per minute": settings_file.dword(1)})
        # One submission a clock minute passes: of three in a row, two share
        # a minute whenever they run, and the later of them is refused.
        runs = []
        while len(runs) < 3 and (not runs or runs[-1].args is not None):
            runs.append(self.get(TYPICAL, HTTP_ACCEPT="application/json", REMOTE_ADDR="192.0.2.7"))
        self.assertIsNone(runs[-1].args, "one of three was refused")
        self.assertEqual(runs[-1].stdout, json_answer(b"429 Too Many Requests\r\nRetry-After: 60",
                                                      json_error(b"rate_limited")))
        self.assertEqual(self.logged(runs[-1]), b"tovanel: -: refused: rate limit for this client\n")

    # A 405 must name the allowed methods (RFC 9110 15.5.6), for a script as
    # for a page.
    def test_a_json_refusal_of_the_method_names_the_allowed_methods(self):
        self.use_settings({"Allowed methods": "POST"})
        run = self.get(TYPICAL, HTTP_ACCEPT="application/json")
        self.assertEqual(run.stdout, b"Status: 405 Method Not Allowed\r\nAllow: POST\r\n"
                                     b"Content-type: application/json\r\n\r\n"
                                     b'{"ok":false,"error":"method_not_allowed"}\r\n')

    def test_json_wins_over_the_redirect_and_the_page_file(self):
        self.write_work_file("thanks.htm", b"<P>Thanks</P>")
        self.use_settings({"Page charset": "utf-8"})
        extra = [("Tovanel-Redirect", "/thanks.html"), ("Tovanel-Page", "thanks.htm")]
        run = self.get(TYPICAL + extra, HTTP_ACCEPT="application/json")
        self.assertEqual(run.stdout, json_answer(b"200 OK", JSON_OK), "no charset on JSON")
        self.assert_mailed(run, mailto=b"webmaster")
        run = self.get(TYPICAL + extra, HTTP_ACCEPT="application/json", blat_exit=1)
        self.assertEqual(run.stdout, json_answer(b"502 Bad Gateway", json_error(b"not_mailed")))

    def test_missing_field_names_are_json_strings(self):
        required = b'a"b, c\\d, caf\xc3\xa9, \xff, tab\x01'
        run = self.get(TYPICAL + [("Tovanel-Required", required)], HTTP_ACCEPT="application/json")
        self.assertEqual(run.stdout, json_answer(
            b"422 Unprocessable Content",
            b'{"ok":false,"error":"missing_fields","fields":["a\\"b","c\\\\d","caf\xc3\xa9","\\ufffd","tab\\u0001"]}'))
        self.assertIsNone(run.args)


class Cors(FeatureTest):
    def setUp(self):
        super().setUp()
        self.gateway = {"Allowed origins": ORIGINS}
        self.use_settings(self.gateway)

    def test_every_answer_to_a_listed_origin_names_it(self):
        site = SITE.encode()
        cases = [
            ("the page", {}, [], {}, html_answer(gp.builtin_page(b"Bob", b"webmaster"), cors=site), True),
            ("JSON", {}, [], {"HTTP_ACCEPT": "application/json"}, json_answer(b"200 OK", JSON_OK, site), True),
            ("the second origin", {}, [], {"HTTP_ORIGIN": SECOND_SITE, "HTTP_ACCEPT": "application/json"},
             json_answer(b"200 OK", JSON_OK, SECOND_SITE.encode()), True),
            ("as the browser sent it", {}, [], {"HTTP_ORIGIN": "https://www.example.org:443"},
             html_answer(gp.builtin_page(b"Bob", b"webmaster"), cors=b"https://www.example.org:443"), True),
            ("the mailer failed", {}, [], {"blat_exit": 1, "HTTP_ACCEPT": "application/json"},
             json_answer(b"502 Bad Gateway", json_error(b"not_mailed"), site), True),
            ("missing fields, JSON", {}, [("Tovanel-Required", "comment")], {"HTTP_ACCEPT": "application/json"},
             json_answer(b"422 Unprocessable Content", b'{"ok":false,"error":"missing_fields","fields":["comment"]}',
                         site), False),
            ("missing fields, the page", {}, [("Tovanel-Required", "comment")], {}, missing_answer(b"comment", site),
             False),
            ("a redirect", {}, [("Tovanel-Redirect", "/thanks.html")], {}, redirect_answer(b"/thanks.html", site),
             True),
            ("GET where only POST is allowed", {"Allowed methods": "POST"}, [], {},
             html_answer(REFUSAL_PAGE, b"405 Method Not Allowed\r\nAllow: POST", site), False),
            ("the record cannot be written", {}, [], {"TEMP": MISSING_TEMP}, html_answer(ERROR_PAGE, cors=site), False),
        ]
        for label, gateway, extra, options, want, mailed in cases:
            with self.subTest(label):
                self.fresh()
                self.use_settings(dict(self.gateway, **gateway))
                options = self.resolved(options)
                run = self.get(TYPICAL + extra, **dict({"HTTP_ORIGIN": SITE}, **options))
                self.assertEqual(run.stdout, want)
                self.assertEqual(run.args is not None, mailed, "whether the mailer was started")

    def test_answers_that_are_no_submission_name_a_listed_origin_too(self):
        site = SITE.encode()
        cases = [
            ("a GET without a query", {"REQUEST_METHOD": "GET"}, cors_lines(site) + HEADER),
            ("PUT", {"REQUEST_METHOD": "PUT"},
             b"Status: 405 Method Not Allowed\r\nAllow: GET, POST\r\n" + cors_lines(site) + b"\r\n"),
        ]
        for label, cgi, want in cases:
            with self.subTest(label):
                run = self.run_gateway(dict(cgi, HTTP_ORIGIN=SITE))
                self.assertEqual(run.stdout, want)
                self.assert_nothing_left(run)
                self.assertEqual(run.stderr, b"")

    def test_an_origin_that_is_not_listed_gets_no_cors_lines_and_no_mail(self):
        wildcard = (b'tovanel: settings: Allowed origins: "*" is not an origin scheme://host[:port]; '
                    b"taken as no origin listed\n")
        cases = [
            ("another origin", self.gateway, "https://evil.example", b""),
            ("a listed origin on another port", self.gateway, "https://www.example.org:8443", b""),
            ("a listed origin with a path", self.gateway, SITE + "/", b""),
            ("null", self.gateway, "null", b""),
            ("a wildcard list is unusable and lists none", {"Allowed origins": "*"}, SITE, wildcard),
            ("no list: the origin passes, unnamed", {}, SITE, None),
        ]
        for label, gateway, origin, settings_line in cases:
            with self.subTest(label):
                self.fresh()
                self.use_settings(gateway)
                run = self.get(TYPICAL, HTTP_ORIGIN=origin, HTTP_ACCEPT="application/json")
                self.assertNotIn(b"Access-Control", run.stdout)
                if settings_line is None:
                    self.assertEqual(run.stdout, json_answer(b"200 OK", JSON_OK))
                    self.assertEqual(run.args, typical_call(self.message_path(run)))
                    continue
                self.assertEqual(run.stdout, json_answer(b"403 Forbidden", json_error(b"refused")))
                self.assertEqual(len(run.messages), 1, "the record stays")
                self.assertIsNone(run.args, "the mailer was not started")
                self.assertEqual(self.logged(run), settings_line + self.log_line(
                    run, b"not mailed: origin of " + shown(origin.encode()) + b" not in Allowed origins"))

    def test_a_preflight_from_a_listed_origin_is_answered_and_leaves_nothing(self):
        cases = [
            ("the first origin", {"HTTP_ORIGIN": SITE}, SITE),
            ("the second origin", {"HTTP_ORIGIN": SECOND_SITE}, SECOND_SITE),
            ("asking for headers", {"HTTP_ORIGIN": SITE, "HTTP_ACCESS_CONTROL_REQUEST_HEADERS": "content-type"},
             SITE),
            ("with a body, which is taken", {"HTTP_ORIGIN": SITE, "CONTENT_LENGTH": "8"}, SITE),
        ]
        for label, cgi, origin in cases:
            with self.subTest(label):
                self.fresh()
                body = b"name=Bob" if "CONTENT_LENGTH" in cgi else b""
                run = self.run_gateway(dict(cgi, REQUEST_METHOD="OPTIONS", HTTP_ACCESS_CONTROL_REQUEST_METHOD="POST"),
                                       body)
                self.assertEqual(run.stdout, b"Status: 204 No Content\r\nAccess-Control-Allow-Methods: POST\r\n"
                                             b"Access-Control-Allow-Headers: Accept, Content-Type\r\n"
                                             b"Access-Control-Max-Age: 600\r\n" + cors_lines(origin.encode()) +
                                 b"\r\n")
                self.assertEqual(run.stdin_offset, len(body))
                self.assert_nothing_left(run)
                self.assertEqual(run.stderr, b"")

    def test_any_other_options_request_is_not_allowed(self):
        not_allowed = b"Status: 405 Method Not Allowed\r\nAllow: GET, POST\r\n"
        cases = [
            ("no origin", self.gateway, {"HTTP_ACCESS_CONTROL_REQUEST_METHOD": "POST"}, None),
            ("an origin not listed", self.gateway,
             {"HTTP_ORIGIN": "https://evil.example", "HTTP_ACCESS_CONTROL_REQUEST_METHOD": "POST"}, None),
            ("no list", {}, {"HTTP_ORIGIN": SITE, "HTTP_ACCESS_CONTROL_REQUEST_METHOD": "POST"}, None),
            ("a listed origin, no method asked", self.gateway, {"HTTP_ORIGIN": SITE}, SITE),
            ("a listed origin asking for PUT", self.gateway,
             {"HTTP_ORIGIN": SITE, "HTTP_ACCESS_CONTROL_REQUEST_METHOD": "PUT"}, SITE),
        ]
        for label, gateway, cgi, cors in cases:
            with self.subTest(label):
                self.fresh()
                self.use_settings(gateway)
                run = self.run_gateway(dict(cgi, REQUEST_METHOD="OPTIONS"))
                self.assertEqual(run.stdout, not_allowed + cors_lines(cors and cors.encode()) + b"\r\n")
                self.assert_nothing_left(run)
                self.assertEqual(run.stderr, b"")

    def test_another_method_asking_like_a_preflight_is_not_allowed(self):
        asking = {"HTTP_ORIGIN": SITE, "HTTP_ACCESS_CONTROL_REQUEST_METHOD": "POST"}
        cases = [
            ("PUT, its body taken", {}, dict(asking, REQUEST_METHOD="PUT", CONTENT_LENGTH="8"), b"name=Bob",
             b"GET, POST"),
            ("DELETE", {}, dict(asking, REQUEST_METHOD="DELETE"), b"", b"GET, POST"),
            ("DELETE where only POST is allowed", {"Allowed methods": "POST"}, dict(asking, REQUEST_METHOD="DELETE"),
             b"", b"POST"),
        ]
        for label, gateway, cgi, body, allow in cases:
            with self.subTest(label):
                self.fresh()
                self.use_settings(dict(self.gateway, **gateway))
                run = self.run_gateway(cgi, body)
                self.assertEqual(run.stdout, b"Status: 405 Method Not Allowed\r\nAllow: " + allow + b"\r\n" +
                                 cors_lines(SITE.encode()) + b"\r\n")
                self.assertEqual(run.stdin_offset, len(body))
                self.assert_nothing_left(run)
                self.assertEqual(run.stderr, b"")


class RequiredFields(FeatureTest):
    def test_missing_or_blank_fields_are_named_on_their_page(self):
        both = [("name", "Bob"), ("comment", "Hi")]
        many = ",".join("f%02d" % i for i in range(1, 34))
        cases = [
            ("all there", "name, comment", both, None),
            ("one missing", "name, comment", [("name", "Bob")], b"comment"),
            ("only blanks", "name, comment", [("name", "Bob"), ("comment", " \t ")], b"comment"),
            ("empty", "name, comment", [("name", "Bob"), ("comment", "")], b"comment"),
            ("named as the list orders them", "comment,name", [], b"comment, name"),
            ("blanks around the names", "  name ,\tcomment ", [], b"name, comment"),
            ("empty entries", ",name,,comment,", [("comment", "x")], b"name"),
            ("names match exactly", "Name", both, b"Name"),
            ("markup in a name is escaped", "<b>&amp;", both, (b"<b>&amp;", b"&lt;b&gt;&amp;amp;")),
            ("at most 32 names are checked", many, [],
             ", ".join("f%02d" % i for i in range(1, 33)).encode()),
            ("a control field can be required", "mailto", both, b"mailto"),
            ("a list longer than the field is ignored", "name," + "x" * 255, [("name", "Bob")], None),
        ]
        for label, required, pairs, missing in cases:
            with self.subTest(label):
                self.fresh()
                form = pairs + [("Tovanel-Required", required)]
                run = self.get(form)
                self.assertEqual(run.message(), b"".join(
                    b"%s = %s \r\n" % (name.encode(), value.encode()) for name, value in form))
                if missing is None:
                    self.assertEqual(run.stdout, HEADER + gp.builtin_page(b"Bob", b""))
                    self.assert_mailed(run)
                    if len(required) > 255:
                        self.assertRegex(run.stderr, rb"^tovanel: \S+\.txt: Tovanel-Required ignored: "
                                                     rb"longer than 255 bytes\r?\n$")
                    else:
                        self.assertEqual(run.stderr, b"")
                    continue
                # The page shows the names escaped, the log line as they are.
                logged, on_page = missing if isinstance(missing, tuple) else (missing, missing)
                self.assertEqual(run.stdout, missing_answer(on_page))
                self.assert_not_mailed(run, b"required fields missing: " + shown(logged))

    def test_a_posted_form_is_checked_alike(self):
        run = self.post([("name", "Bob"), ("Tovanel-Required", "name, comment")], FORM_TYPE + ";charset=UTF-8")
        self.assertEqual(run.stdout, missing_answer(b"comment"))
        self.assert_not_mailed(run, b'required fields missing: "comment"')

    def test_the_check_comes_after_the_origin_and_recipients_and_before_the_honeypot(self):
        required = [("Tovanel-Required", "comment")]
        cases = [
            ("before the honeypot: the answer the form gets without it", [("website_url", "x")], {},
             missing_answer(b"comment"), b'required fields missing: "comment"'),
            ("after the origin", [], {"HTTP_ORIGIN": "https://evil.example"}, TYPICAL_ANSWER + FAILURE_LINE,
             b'origin of "https://evil.example" not in Allowed origins'),
            ("after the recipients", [("mailto", "a@example.net")], {},
             HEADER + gp.builtin_page(b"Bob", b"a@example.net") + FAILURE_LINE,
             b'recipient "a@example.net" is not a local name and no Allowed recipients are set'),
            ("before the redirect", [("Tovanel-Redirect", "/thanks.html")], {}, missing_answer(b"comment"),
             b'required fields missing: "comment"'),
            ("instead of the page file", [("Tovanel-Page", "thanks.htm")], {}, missing_answer(b"comment"),
             b'required fields missing: "comment"'),
        ]
        for label, extra, cgi, want, reason in cases:
            with self.subTest(label):
                self.fresh()
                self.write_work_file("thanks.htm", b"<P>Thanks</P>")
                self.use_settings({"Honeypot field": "website_url", "Allowed origins": SITE})
                pairs = [p for p in TYPICAL if p[0] not in dict(extra)] + list(extra) + required
                run = self.get(pairs, **cgi)
                self.assertEqual(run.stdout, want)
                self.assert_not_mailed(run, reason)


# The outside mailer on Windows numbers its statuses its own way: no meaning.
TEMPORARY_FAILURE = b"blat ended with 75%s to webmaster" % (b" (temporary failure)" if gp.TARGET.name == "linux" else b"")


class AnswerAfterMailing(FeatureTest):
    def test_the_page_waits_for_the_mailer_and_tells_the_truth(self):
        cases = [
            ("mailed: the page", [], {}, TYPICAL_ANSWER, None),
            ("mailed with a page file: the page file", [("Tovanel-Page", "thanks.htm")], {},
             HEADER + b"<P>Thanks</P>\r\n", None),
            ("the mailer failed: 502 and the not-sent page", [], {"blat_exit": 75},
             html_answer(NOT_SENT_PAGE, b"502 Bad Gateway"), TEMPORARY_FAILURE),
            ("a page file never shows above a failure", [("Tovanel-Page", "thanks.htm")], {"blat_exit": 75},
             html_answer(NOT_SENT_PAGE, b"502 Bad Gateway"), TEMPORARY_FAILURE),
            ("the recipient refused: 403 and the refusal page", [("mailto", "someone@example.net")], {},
             html_answer(REFUSAL_PAGE, b"403 Forbidden"),
             b'recipient "someone@example.net" is not a local name and no Allowed recipients are set'),
            ("the origin not listed", [], {"HTTP_ORIGIN": "https://evil.example"},
             html_answer(REFUSAL_PAGE, b"403 Forbidden"), b'origin of "https://evil.example" not in Allowed origins'),
        ]
        for label, extra, options, want, reason in cases:
            with self.subTest(label):
                self.fresh()
                self.write_work_file("thanks.htm", b"<P>Thanks</P>")
                self.use_settings({"Answer after mailing": "yes", "Allowed origins": ORIGINS})
                pairs = [p for p in TYPICAL if p[0] not in dict(extra)] + list(extra)
                run = self.get(pairs, **options)
                self.assertEqual(run.stdout, want)
                self.assertEqual(len(run.messages), 1, "recorded either way")
                if reason:
                    self.assertEqual(self.logged(run), self.log_line(run, b"not mailed: " + reason))
                else:
                    self.assertEqual(run.stderr, b"")


if __name__ == "__main__":
    gp.main("GATEWAY", "RECORDING_BLAT")
