"""The demo's one-shot run (scripts/demo.py --once, which `scripts/demo.sh
--once` runs, as the Debian package suite does on the installed package)
prints what it always printed: the sample form's submission, the page and
the one mail, as tests/demo_once_golden.txt holds them with their dates
left out. The bot shield's site that the demo serves beside the sample form
changes none of it, and the run leaves no folder behind.

Usage: demo_once_test.py GATEWAY BLAT [unittest options]

The widget file that the demo needs for that site is the one that
tests/shield_site.py installs (TOVANEL_WIDGET_NODE_DIR).
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(HERE)
import shield_site  # noqa: E402

GATEWAY = None
BLAT = None
GOLDEN = os.path.join(HERE, "demo_once_golden.txt")
# The mail's Date header and the gateway's first line, which name the time.
DATE_LINES = {"Date": r"\w{3}, \d{2} \w{3} \d{4} \d{2}:\d{2}:\d{2} [+-]\d{4}",
              "Sent": r"\w+, \w+ \d{2}, \d{4} \d{2}:\d{2}:\d{2}"}


class DemoOnce(unittest.TestCase):
    def test_once_prints_the_sample_form_s_submission_page_and_mail_as_before(self):
        shield_site.install_widget_node()
        # The demo's folders go here, so that what it leaves shows; the web
        # server's user must reach the sites inside.
        temp = tempfile.mkdtemp(prefix="tovanel-demo-once-test-")
        os.chmod(temp, 0o755)
        try:
            done = subprocess.run(
                ["/usr/bin/python3", os.path.join(REPOSITORY, "scripts", "demo.py"), "--gateway", GATEWAY,
                 "--blat", BLAT, "--widget", shield_site.WIDGET_FILE, "--once"],
                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120,
                env=dict(os.environ, TMPDIR=temp))
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(done.stderr, "")
            printed = done.stdout
            for name, date in DATE_LINES.items():
                printed, count = re.subn("^%s: %s$" % (name, date), name + ": DATE", printed, flags=re.M)
                self.assertEqual(count, 1, name)
            with open(GOLDEN, encoding="utf-8") as f:
                self.assertEqual(printed, f.read())
            self.assertEqual(os.listdir(temp), [])
        finally:
            shutil.rmtree(temp)


if __name__ == "__main__":
    GATEWAY, BLAT = (os.path.abspath(a) for a in sys.argv[1:3])
    del sys.argv[1:3]
    unittest.main(verbosity=2)
