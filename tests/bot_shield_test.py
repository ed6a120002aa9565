"""The bot shield of the built gateway: challenges on a GET of
Tovanel-Challenge, the solution the altcha widget posts (solved here by
altcha_solver.py), the time trap and both bot verdicts, the key and the
used-solution files in the spool, and the old bytes while it is off.

Usage: bot_shield_test.py GATEWAY RECORDING_BLAT [unittest options]
"""

import json
import os
import re
import stat
import subprocess
import time
import urllib.parse

import altcha_solver as solver
import gateway_harness as gp
from settings_file import GATEWAY_KEY, MAILER_KEY

STATE = re.compile(rb"[^\t]+\t(Tovanel[0-9-]+\.txt)\t(mailed|not mailed|refused|honeypot|held)\t([a-z,-]+)\t"
                   rb"recipients=\d+\tfiles=\d+\n")
REFUSAL = (b"<HEAD><TITLE>Submission not accepted</TITLE></HEAD>\r\n"
           b"<BODY>Your submission was not accepted. Please try again later.</BODY></HTML>\r\n")
USED_SLOTS, USED_WINDOW, USED_SLOT = 8192, 32, 24


def form(pairs):
    return urllib.parse.urlencode(pairs).encode()


def split_answer(stdout):
    head, _, body = stdout.partition(b"\r\n\r\n")
    return head.split(b"\r\n"), body


class ShieldTest(gp.GatewayTest):
    def use(self, **gateway):
        values = {"Proof of work": "on", "Proof of work cost": "1"}
        values.update({k.replace("_", " "): v for k, v in gateway.items()})
        self.write_settings({MAILER_KEY: {"SMTP server": "smtp.example.org"},
                             GATEWAY_KEY: {k: v for k, v in values.items() if v is not None}})

    def challenge_run(self, **cgi):
        env = dict({"REQUEST_METHOD": "GET", "QUERY_STRING": "Tovanel-Challenge"}, **cgi)
        return self.run_gateway(env)

    def challenge(self):
        run = self.challenge_run()
        lines, body = split_answer(run.stdout)
        self.assertIn(b"Content-type: application/json", lines, run.stdout)
        return json.loads(body)

    def key(self):
        with open(os.path.join(self.temp, "tovanel.key")) as f:
            return f.read().strip()

    def post(self, pairs, json_answer=False, **cgi):
        body = form(pairs)
        env = dict(cgi, REQUEST_METHOD="POST", CONTENT_TYPE="application/x-www-form-urlencoded",
                   CONTENT_LENGTH=str(len(body)))
        if json_answer:
            env["HTTP_ACCEPT"] = "application/json"
        before = set(os.listdir(self.temp))
        run = self.run_gateway(env, body)
        (run.name,) = [n for n in run.messages if n not in before and n.endswith(".txt")]
        return run

    def states(self):
        path = os.path.join(self.temp, "tovanel.state")
        if not os.path.exists(path):
            return []
        with open(path, "rb") as f:
            return [STATE.fullmatch(line).groups() for line in f.read().splitlines(keepends=True)]

    def submit_solution(self, value, field="altcha", **options):
        return self.post([("mailto", "webmaster"), ("name", "Ann"), (field, value)], **options)


class Challenge(ShieldTest):
    def test_a_challenge_is_json_signed_with_the_key_and_leaves_no_record(self):
        self.use(Allowed_origins="https://forms.example.org", Challenge_lifetime="120", Proof_of_work_cost="77")
        before = int(time.time())
        run = self.challenge_run(HTTP_ORIGIN="https://forms.example.org")
        lines, body = split_answer(run.stdout)
        self.assertEqual(lines, [b"Status: 200 OK", b"Cache-Control: no-store",
                                 b"Access-Control-Allow-Origin: https://forms.example.org", b"Vary: Origin",
                                 b"Content-type: application/json"])
        self.assertTrue(body.endswith(b"}\r\n"), body)
        challenge = json.loads(body)
        p = challenge["parameters"]
        self.assertEqual(list(p), sorted(p), "the keys come sorted, as the signature covers them")
        self.assertEqual((p["algorithm"], p["cost"], p["keyLength"]), ("PBKDF2/SHA-256", 77, 32))
        self.assertTrue(before + 120 <= p["expiresAt"] <= int(time.time()) + 120, p)
        self.assertEqual(p["data"], {"issuedAt": p["expiresAt"] - 120}, "the issue, signed with the rest")
        for name, digits in (("nonce", 32), ("salt", 32), ("keyPrefix", 32), ("keySignature", 64)):
            self.assertRegex(p[name], "^[0-9a-f]{%d}$" % digits, name)
        key = self.key()
        self.assertRegex(key, "^[0-9a-f]{64}$")
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.temp, "tovanel.key")).st_mode), 0o600)
        self.assertTrue(solver.verify(key, challenge), "signed with the key file's digits")
        counter, derived = solver.solve(challenge)
        self.assertLess(counter, 1000)
        self.assertEqual(p["keySignature"], solver.sign(key, derived))
        self.assertEqual(run.messages, [], "nothing recorded")
        self.assertIsNone(run.args, "no mailer")
        self.assertNotIn(key.encode(), run.stderr + run.stdout)
        self.assertNotEqual(self.challenge()["parameters"]["nonce"], p["nonce"], "every challenge is new")
        self.assertEqual(self.key(), key, "one key for every challenge")

    def test_challenges_have_their_own_rate(self):
        self.use(Submissions_per_minute="1")
        statuses = []
        for _ in range(5):
            lines, body = split_answer(self.challenge_run(REMOTE_ADDR="192.0.2.7").stdout)
            statuses.append(lines[0])
        self.assertEqual(statuses, [b"Status: 200 OK"] * 4 + [b"Status: 429 Too Many Requests"])
        self.assertEqual(json.loads(body), {"ok": False, "error": "rate_limited"})
        run = self.submit_solution(solver.solved(self.challenge()), REMOTE_ADDR="192.0.2.8")
        self.assertIsNotNone(run.args, "another client's challenge and submission pass")
        run = self.post([("mailto", "webmaster")], REMOTE_ADDR="192.0.2.7")
        self.assertEqual(len(run.messages), 2, "the first client's submission counts apart from its challenges")

    def test_with_proof_of_work_off_the_get_is_a_submission_as_before(self):
        for label, gateway in [("unset", {}), ("off", {"Proof of work": "off", "Bot verdict": "refuse",
                                                        "Minimum fill seconds": "5"})]:
            with self.subTest(label):
                self.fresh()
                self.write_settings({MAILER_KEY: {"SMTP server": "smtp.example.org"}, GATEWAY_KEY: gateway})
                run = self.challenge_run()
                self.assertEqual(run.message(), b"Tovanel?Challenge =  \r\n")
                self.assertIsNotNone(run.args, "mailed, as any GET with a query")
                self.assertFalse(os.path.exists(os.path.join(self.temp, "tovanel.key")))
                post = self.post([("mailto", "webmaster"), ("name", "Ann"), ("altcha", "anything")])
                self.assertEqual(post.stderr, b"")
                self.assertIsNotNone(post.args, "no solution asked for")
                self.assertEqual(post.page, gp.builtin_page(b"Ann", b"webmaster"))

    def test_the_query_must_be_exactly_the_word(self):
        self.use()
        for query in ("tovanel-challenge", "Tovanel-Challenge=", "Tovanel-Challenge&x=1", "x=1&Tovanel-Challenge"):
            with self.subTest(query):
                self.fresh()
                self.use()
                run = self.run_gateway({"REQUEST_METHOD": "GET", "QUERY_STRING": query})
                self.assertEqual(len(run.messages), 1, "a submission")
        self.fresh()
        self.use()
        run = self.run_gateway({"REQUEST_METHOD": "POST", "QUERY_STRING": "Tovanel-Challenge",
                                "CONTENT_TYPE": "application/x-www-form-urlencoded", "CONTENT_LENGTH": "0"})
        self.assertEqual(len(run.messages), 1, "a POST is a submission whatever its query")

    def test_the_query_as_a_command_line_argument_changes_nothing(self):
        # A web server passes a query without "=" as arguments too.
        self.use(Bot_verdict="refuse")
        body = form([("mailto", "webmaster"), ("name", "Ann")])
        cases = [
            ("a POST", {"REQUEST_METHOD": "POST", "CONTENT_TYPE": "application/x-www-form-urlencoded",
                        "CONTENT_LENGTH": str(len(body)), "HTTP_ACCEPT": "application/json"}, body,
             b"Status: 403 Forbidden\r\nContent-type: application/json\r\n\r\n"
             b"{\"ok\":false,\"error\":\"refused\",\"retry\":true}\r\n"),
            ("a GET without a query", {"REQUEST_METHOD": "GET", "QUERY_STRING": ""}, b"",
             b"Content-type: text/html\r\n\r\n"),
        ]
        for label, cgi, stdin, want in cases:
            with self.subTest(label):
                answers = []
                for argv in ([gp.GATEWAY], [gp.GATEWAY, "Tovanel-Challenge"]):
                    env = dict({"PATH": "/usr/bin:/bin", "TZ": "UTC", "TEMP": self.temp,
                                "TOVANEL_SETTINGS": self.settings}, **cgi)
                    done = subprocess.run(argv, cwd=self.work, env=env, input=stdin, capture_output=True, timeout=30)
                    answers.append((done.stdout, re.sub(rb"Tovanel[0-9-]+\.txt", b"FILE", done.stderr)))
                self.assertEqual(answers[0], answers[1])
                self.assertEqual(answers[0][0], want)
        self.assertFalse(os.path.exists(os.path.join(self.temp, "tovanel.key")), "no challenge was issued")


class Check(ShieldTest):
    def assert_held(self, run, codes):
        self.assertIsNone(run.args, "not mailed")
        self.assertEqual(run.page, gp.builtin_page(b"Ann", b"webmaster"), "answered as a mailed submission")
        self.assertIn((run.name.encode(), b"held", codes), self.states())
        return run.name

    def test_the_table_of_solutions(self):
        now = int(time.time())
        cases = [
            # label, settings, field value or a function of (challenge, key), field, state codes
            ("valid", {}, lambda c, k: solver.solved(c), "altcha", None),
            ("no field", {}, None, "altcha", b"pow-missing"),
            ("empty", {}, lambda c, k: "", "altcha", b"pow-missing"),
            ("the widget's name when another is set", {"Proof of work field": "proof"},
             lambda c, k: solver.solved(c), "altcha", b"pow-missing"),
            ("the field that is set", {"Proof of work field": "proof"}, lambda c, k: solver.solved(c), "proof",
             None),
            ("not base64", {}, lambda c, k: "not a payload!", "altcha", b"pow-malformed"),
            ("a field more", {}, lambda c, k: solver.solved(dict(c, extra=1)), "altcha", b"pow-malformed"),
            ("tampered parameters", {},
             lambda c, k: solver.payload(dict(c, parameters=dict(c["parameters"], cost=2)), *solver.solve(c)),
             "altcha", b"pow-forged"),
            ("tampered expiry", {},
             lambda c, k: solver.payload(dict(c, parameters=dict(c["parameters"], expiresAt=now + 30)),
                                         *solver.solve(c)), "altcha", b"pow-forged"),
            ("tampered signature", {},
             lambda c, k: solver.payload(dict(c, signature=("0" if c["signature"][0] != "0" else "1")
                                              + c["signature"][1:]), *solver.solve(c)), "altcha", b"pow-forged"),
            ("signed with another key", {}, lambda c, k: solver.solved(solver.make_challenge("0" * 64, now + 300)),
             "altcha", b"pow-forged"),
            ("not solved", {}, lambda c, k: solver.payload(c, 0, bytes(32)), "altcha", b"pow-wrong"),
            ("expired", {}, lambda c, k: solver.solved(solver.make_challenge(k, now - 5)), "altcha",
             b"pow-expired"),
            ("tampered issue", {},
             lambda c, k: solver.payload(dict(c, parameters=dict(c["parameters"], data={"issuedAt": now - 3600})),
                                         *solver.solve(c)), "altcha", b"pow-forged"),
            ("issued in the future", {},
             lambda c, k: solver.solved(solver.make_challenge(k, now + 600, issued_at=now + 300)), "altcha",
             b"pow-future"),
            ("issued before the lifetime was shortened", {"Challenge lifetime": "60"},
             lambda c, k: solver.solved(solver.make_challenge(k, now + 540, issued_at=now - 60)), "altcha", None),
            ("too fast", {"Minimum fill seconds": "30"}, lambda c, k: solver.solved(c), "altcha", b"too-fast"),
            ("issued long enough ago", {"Minimum fill seconds": "30"},
             lambda c, k: solver.solved(solver.make_challenge(k, now + 540, issued_at=now - 60)), "altcha", None),
        ]
        for label, gateway, value, field, codes in cases:
            with self.subTest(label):
                self.fresh()
                self.use(**{k.replace(" ", "_"): v for k, v in gateway.items()})
                challenge = self.challenge()
                pairs = [("mailto", "webmaster"), ("name", "Ann")]
                if value:
                    pairs.append((field, value(challenge, self.key())))
                run = self.post(pairs)
                if codes is None:
                    self.assert_mailed(run)
                    self.assertEqual(run.stderr, b"")
                    self.assertEqual([s[1:] for s in self.states()], [(b"mailed", b"sent")])
                    continue
                name = self.assert_held(run, codes)
                self.assertRegex(run.stderr.decode(), "^tovanel: %s: not mailed: held: bot checks failed: [^\n]+\n$"
                                 % re.escape(os.path.join(self.temp, name)))

    def test_a_solution_is_used_once(self):
        self.use()
        value = solver.solved(self.challenge())
        self.assert_mailed(self.submit_solution(value))
        again = self.submit_solution(value)
        self.assert_held(again, b"pow-reused")
        self.assertIn(b"proof of work used before", again.stderr)
        with open(os.path.join(self.temp, "tovanel.used"), "rb") as f:
            used = f.read()
        self.assertEqual(len(used), 32 + USED_SLOTS * USED_SLOT, "a file of one size")
        self.assertEqual(used[:8], b"TOVUSED1")

    def fill_used(self, expires_at):
        """Every slot of the used-solution file taken by a solution that expires at expires_at."""
        slots = b"".join(os.urandom(16) + expires_at.to_bytes(8, "little") for _ in range(USED_SLOTS))
        header = b"TOVUSED1" + (1).to_bytes(4, "little") + USED_SLOTS.to_bytes(4, "little") + bytes(16)
        with open(os.path.join(self.temp, "tovanel.used"), "wb") as f:
            f.write(header + slots)
        os.chmod(os.path.join(self.temp, "tovanel.used"), 0o600)

    def test_a_full_table_drops_expired_entries_first_and_else_cannot_remember(self):
        self.use()
        self.fill_used(int(time.time()) - 1)
        self.assert_mailed(self.submit_solution(solver.solved(self.challenge())))
        self.fill_used(int(time.time()) + 3600)
        run = self.submit_solution(solver.solved(self.challenge()))
        self.assert_held(run, b"pow-unremembered")

    def test_every_finding_in_one_line(self):
        self.use(Minimum_fill_seconds="60")
        challenge = self.challenge()
        value = solver.solved(challenge)
        self.assert_held(self.submit_solution(value), b"too-fast")
        run = self.submit_solution(value)
        self.assert_held(run, b"pow-reused,too-fast")
        self.assertEqual(run.stderr.count(b"\n"), 1, run.stderr)
        self.assertIn(b"held: bot checks failed: proof of work used before; filled faster than Minimum fill seconds",
                      run.stderr)


class Verdicts(ShieldTest):
    def test_refuse_answers_403_and_says_when_a_retry_may_pass(self):
        cases = [
            ("missing, HTML", None, False, b"Status: 403 Forbidden\r\nContent-type: text/html\r\n\r\n", None),
            ("missing, JSON", None, True, b"Status: 403 Forbidden\r\nContent-type: application/json\r\n\r\n",
             {"ok": False, "error": "refused", "retry": True}),
            ("forged, JSON", "forged", True, b"Status: 403 Forbidden\r\nContent-type: application/json\r\n\r\n",
             {"ok": False, "error": "refused"}),
        ]
        for label, kind, json_answer, head, body in cases:
            with self.subTest(label):
                self.fresh()
                self.use(Bot_verdict="refuse", Answer_after_mailing="no")
                pairs = [("mailto", "webmaster"), ("name", "Ann")]
                if kind:
                    challenge = self.challenge()
                    solution = solver.solve(challenge)
                    challenge["parameters"]["cost"] = 9
                    pairs.append(("altcha", solver.payload(challenge, *solution)))
                run = self.post(pairs, json_answer=json_answer)
                self.assertIsNone(run.args)
                self.assertTrue(run.stdout.startswith(head), run.stdout)
                rest = run.stdout[len(head):]
                if body:
                    self.assertEqual(json.loads(rest), body)
                else:
                    self.assertEqual(rest, REFUSAL)
                self.assertEqual(self.states()[-1][:2], (run.name.encode(), b"refused"))
                self.assertIn(b"not mailed: refused: bot checks failed: ", run.stderr)
                self.assertNotIn(b"proof", rest, "the reason goes to the log only")

    def test_hold_with_json_and_a_redirect_is_the_mailed_answer(self):
        self.use()
        run = self.post([("mailto", "webmaster"), ("Tovanel-Redirect", "/thanks.html")])
        self.assertEqual(run.stdout, b"Status: 303 See Other\r\nLocation: /thanks.html\r\n\r\n")
        run = self.post([("mailto", "webmaster")], json_answer=True)
        self.assertEqual(split_answer(run.stdout)[1], b"{\"ok\":true}\r\n")
        self.assertEqual([s[1:] for s in self.states()], [(b"held", b"pow-missing")] * 2)

    def test_hold_where_no_state_can_be_kept_is_a_refusal(self):
        self.use()
        self.challenge()
        os.mkdir(os.path.join(self.temp, "tovanel.state"))
        run = self.post([("mailto", "webmaster"), ("name", "Ann")])
        self.assertIsNone(run.args)
        self.assertEqual(run.stdout, b"Status: 403 Forbidden\r\nContent-type: text/html\r\n\r\n" + REFUSAL)
        self.assertIn(b"not mailed: refused, as hold cannot be kept (state not kept: ", run.stderr)
        self.assertIn(b"bot checks failed: no proof of work", run.stderr)


class KeyFile(ShieldTest):
    def assert_no_key(self, why):
        run = self.challenge_run()
        lines, body = split_answer(run.stdout)
        self.assertEqual(lines[:2], [b"Status: 503 Service Unavailable", b"Cache-Control: no-store"])
        self.assertEqual(json.loads(body), {"ok": False, "error": "no_challenge"})
        self.assertIn(b"tovanel: -: no challenge issued: ", run.stderr)
        self.assertIn(why, run.stderr)
        run = self.submit_solution(solver.solved(solver.make_challenge("1" * 64, int(time.time()) + 60)))
        self.assertIsNone(run.args)
        self.assertIn(b"proof of work: ", run.stderr)
        self.assertIn(b"proof of work not checked: no usable key", run.stderr)
        return run

    def test_a_planted_or_unreadable_key_fails_every_check(self):
        cases = [
            ("a link", lambda path: os.symlink(self.elsewhere, path), b"tovanel.key"),
            ("a second link", lambda path: os.link(self.elsewhere, path), b"more than one link"),
            ("not hex", lambda path: open(path, "w").write("z" * 64 + "\n"), b"does not hold 64 hex digits"),
            ("too short", lambda path: open(path, "w").write("1" * 63 + "\n"), b"does not hold 64 hex digits"),
            ("a folder", lambda path: os.mkdir(path), b"tovanel.key"),
        ]
        for label, plant, why in cases:
            with self.subTest(label):
                self.fresh()
                self.use()
                self.elsewhere = os.path.join(self.root, "elsewhere")
                with open(self.elsewhere, "w") as f:
                    f.write("1" * 64 + "\n")
                plant(os.path.join(self.temp, "tovanel.key"))
                self.assert_no_key(why)
                with open(self.elsewhere) as f:
                    self.assertEqual(f.read(), "1" * 64 + "\n", "a planted file is left as it is")

    def test_a_shared_spool_uses_no_key(self):
        self.use()
        os.chmod(self.temp, 0o777)
        run = self.assert_no_key(b"is writable by group or others")
        self.assertFalse(os.path.exists(os.path.join(self.temp, "tovanel.key")))
        self.assertIn(b"refused, as hold cannot be kept", run.stderr, "nothing held where nobody can find it")


if __name__ == "__main__":
    gp.main("GATEWAY", "RECORDING_BLAT")
