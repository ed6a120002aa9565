"""The bot shield in a real browser: lighttpd serves the sample form
(examples/contact-shield.html) with the widget's file from the locked npm
package, the gateway has "Proof of work" on and a time trap ("Minimum fill
seconds"), and Debian's chromium, driven headless by shield.mjs, loads the
form, lets the real widget fetch and solve the gateway's challenge, and
submits. The mail must reach the test SMTP server; a visitor whose browser
runs no script, and one who sends before the time trap's seconds, must get
the answer of a mailed submission while the post is held.

Usage: shield_browser_test.py GATEWAY BLAT [unittest options]

Installs playwright-core as browser_test.py does (TOVANEL_NODE_DIR) and the
widget as tests/shield_site.py does (TOVANEL_WIDGET_NODE_DIR).
"""

import base64
import json
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import shield_site  # noqa: E402
import browser_test  # noqa: E402

GATEWAY = None
BLAT = None
# Wide enough that a widget which solves at once is always too fast for it.
FILL_SECONDS = 8


def run_cases(cases):
    environment = dict(os.environ, NODE_PATH=os.path.join(browser_test.NODE_DIR, "node_modules"))
    done = subprocess.run(["node", os.path.join(HERE, "shield.mjs")], input=json.dumps({"cases": cases}),
                          capture_output=True, text=True, timeout=300, cwd=HERE, env=environment)
    if done.returncode != 0:
        raise AssertionError("shield.mjs failed: " + done.stderr)
    results = json.loads(done.stdout)
    for result in results:
        result["body"] = base64.b64decode(result["body"])
    return results


class ShieldInChromium(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        browser_test.install_playwright()
        shield_site.install_widget_node()
        cls.site = shield_site.ShieldSite(GATEWAY, BLAT, {"Proof of work cost": "1000",
                                                          "Minimum fill seconds": str(FILL_SECONDS)})
        try:
            form = cls.site.url("/contact-shield.html")
            cls.solved, cls.scriptless, cls.hasty = run_cases([
                {"url": form, "javascript": True, "settle": FILL_SECONDS + 1,
                 "fill": {"name": "Wid Get", "sender": "wid@example.org", "comment": "solved in chromium"}},
                {"url": form, "javascript": False, "fill": {"name": "No Script", "comment": "scripts off"}},
                {"url": form, "javascript": True, "settle": 0, "fill": {"name": "In Haste", "comment": "too fast"}},
            ])
        except BaseException:
            cls.site.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.site.stop()

    def mails_of(self, name):
        return [m for m in self.site.mails() if "name = %s " % name in m.splitlines()]

    def test_the_widget_solves_the_gateway_s_challenge_and_the_mail_arrives(self):
        calls = [(c["method"], c["query"], c["status"]) for c in self.solved["gateway"]]
        self.assertEqual(calls, [("GET", "?Tovanel-Challenge", 200), ("POST", "", 200)])
        self.assertEqual(self.solved["gateway"][0]["type"], "application/json")
        posted = json.loads(base64.b64decode(self.solved["posted"]))
        self.assertEqual(sorted(posted), ["challenge", "solution"])
        self.assertEqual(self.solved["status"], 200)
        self.assertIn(b"Thank you for your message", self.solved["body"])
        mails = self.mails_of("Wid Get")
        self.assertEqual(len(mails), 1, self.site.mails())
        self.assertIn("comment = solved in chromium ", mails[0].splitlines())
        self.assertEqual(self.site.state_of("Wid Get"), ("mailed", "sent"))

    def test_without_javascript_the_post_is_held_and_answered_as_if_mailed(self):
        self.assertEqual([(c["method"], c["query"]) for c in self.scriptless["gateway"]], [("POST", "")])
        self.assertIsNone(self.scriptless["posted"])
        self.assertEqual(self.scriptless["status"], 200)
        self.assertEqual(self.scriptless["body"], self.solved["body"])
        self.assertEqual(self.mails_of("No Script"), [])
        self.assertEqual(self.site.state_of("No Script")[0], "held")

    def test_a_solution_sent_before_the_time_trap_s_seconds_is_held(self):
        self.assertIsNotNone(self.hasty["posted"], "the widget had solved it")
        self.assertEqual(self.hasty["body"], self.solved["body"])
        self.assertEqual(self.mails_of("In Haste"), [])
        self.assertEqual(self.site.state_of("In Haste")[0], "held")


if __name__ == "__main__":
    GATEWAY, BLAT = (os.path.abspath(a) for a in sys.argv[1:3])
    del sys.argv[1:3]
    unittest.main(verbosity=2)
