"""The gateway's proof of work against altcha-lib, the widget's reference
server library, at the version widget/package-lock.json pins: the gateway,
behind lighttpd with "Proof of work" on, issues challenges under a key that
the test planted; altcha-lib verifies them with that key, its solver solves
them, and the gateway mails what altcha-lib's solver sent and holds what
altcha-lib itself refuses. tests/shield/altcha_lib.mjs runs the library.

Usage: shield_conformance_test.py GATEWAY BLAT [unittest options]
"""

import base64
import json
import os
import subprocess
import sys
import time
import urllib.parse
import urllib.request
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
import shield_site  # noqa: E402

GATEWAY = None
BLAT = None
CHALLENGES = 3


def post(site, pairs):
    body = urllib.parse.urlencode(pairs).encode()
    request = urllib.request.Request(site.url("/cgi-bin/tovanel"), data=body,
                                     headers={"Content-Type": "application/x-www-form-urlencoded"})
    with urllib.request.urlopen(request, timeout=60) as answer:
        return answer.status, answer.read()


def form(name, payload):
    return [("mailto", "webmaster"), ("subject", "Conformance"), ("Tovanel-Page", "thanks.htm"), ("name", name),
            ("comment", "solved by altcha-lib"), ("altcha", payload)]


class AltchaLibConformance(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shield_site.install_widget_node()
        cls.site = shield_site.ShieldSite(GATEWAY, BLAT, {"Proof of work cost": "1000"})
        try:
            cls.answers = [cls.site.challenge() for _ in range(CHALLENGES)]
            request = {"secret": cls.site.key, "challenges": [challenge for _, challenge in cls.answers]}
            done = subprocess.run(["node", os.path.join(HERE, "shield", "altcha_lib.mjs")], input=json.dumps(request),
                                  capture_output=True, text=True, timeout=300,
                                  env=dict(os.environ, TOVANEL_WIDGET_NODE_DIR=shield_site.NODE_DIR))
            if done.returncode != 0:
                raise AssertionError("altcha_lib.mjs failed: " + done.stderr)
            cls.results = json.loads(done.stdout)
        except BaseException:
            cls.site.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.site.stop()

    def wait_for_mail(self, name):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            found = [m for m in self.site.mails() if "name = %s " % name in m.splitlines()]
            if found:
                return found
            time.sleep(0.05)
        return []

    def test_the_challenge_is_json_that_no_cache_keeps(self):
        for headers, challenge in self.answers:
            self.assertEqual(headers.get_content_type(), "application/json")
            self.assertEqual(headers["Cache-Control"], "no-store")
            self.assertEqual(sorted(challenge), ["parameters", "signature"])
            self.assertEqual(challenge["parameters"]["algorithm"], "PBKDF2/SHA-256")
        self.assertEqual(len({c["parameters"]["nonce"] for _, c in self.answers}), CHALLENGES, "each one fresh")

    def test_altcha_lib_verifies_the_gateway_s_challenges_with_the_planted_key(self):
        passed = {"verified": True, "expired": False, "invalidSignature": False, "invalidSolution": False}
        for number, result in enumerate(self.results):
            with self.subTest(challenge=number):
                self.assertEqual(result["hmacOnly"], passed)
                self.assertEqual(result["derivedAgain"], passed, "the key prefix is the PBKDF2 key's")
                self.assertTrue(result["otherKey"]["invalidSignature"], "another key fails")
                self.assertTrue(result["keyOff"]["invalidSolution"], "a derived key one bit off fails")

    def test_the_gateway_mails_what_altcha_lib_s_solver_sent(self):
        status, page = post(self.site, form("Lib Solved", self.results[0]["payload"]))
        self.assertEqual(status, 200)
        self.assertIn(b"Thank you", page)
        mail = self.wait_for_mail("Lib Solved")
        self.assertEqual(len(mail), 1, self.site.mails())
        self.assertEqual(self.site.state_of("Lib Solved"), ("mailed", "sent"))

    def test_the_gateway_holds_what_altcha_lib_refuses(self):
        result = self.results[1]
        payload = json.loads(base64.b64decode(result["payload"]))
        payload["solution"]["derivedKey"] = ("1" if payload["solution"]["derivedKey"][0] == "0" else "0") + \
            payload["solution"]["derivedKey"][1:]
        status, page = post(self.site, form("Lib Refused", base64.b64encode(json.dumps(payload).encode()).decode()))
        # Held: answered exactly as a mailed submission, never mailed.
        self.assertEqual(status, 200)
        self.assertIn(b"Thank you", page)
        # The gateway has ended once its answer is read: a mail would be in.
        self.assertEqual([m for m in self.site.mails() if "name = Lib Refused " in m.splitlines()], [])
        self.assertEqual(self.site.state_of("Lib Refused")[0], "held")


if __name__ == "__main__":
    GATEWAY, BLAT = (os.path.abspath(a) for a in sys.argv[1:3])
    del sys.argv[1:3]
    unittest.main(verbosity=2)
