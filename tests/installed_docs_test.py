"""The notes as the package installs them: every relative link of the
README and of each note installed beside it names a file that is installed
too. The build is installed into a scratch DESTDIR with its own install
rules (those cpack packs), so nothing lands on the system.

Usage: installed_docs_test.py CMAKE BUILD_DIR [unittest options]
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

CMAKE = None
BUILD = None
# A Markdown link: [text](target), the target without a scheme.
LINK = re.compile(r"\]\(([^)\s]+)\)")


def relative_links(text):
    return [t.split("#")[0] for t in LINK.findall(text) if not re.match(r"[a-z]+:", t) and not t.startswith("#")]


class InstalledDocsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tovanel-installed-docs-")
        done = subprocess.run([CMAKE, "--install", BUILD, "--prefix", "/usr"], env=dict(os.environ, DESTDIR=cls.root),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        if done.returncode != 0:
            shutil.rmtree(cls.root, True)
            raise RuntimeError("cmake --install failed: %s" % done.stdout.decode(errors="replace"))
        cls.docs = os.path.join(cls.root, "usr", "share", "doc", "tovanel")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, True)

    def read(self, name):
        with open(os.path.join(self.docs, name), encoding="utf-8") as f:
            return f.read()

    def test_every_relative_link_of_the_installed_notes_is_installed(self):
        notes = sorted(n for n in os.listdir(self.docs) if n.endswith(".md"))
        self.assertIn("README.md", notes)
        checked = 0
        for name in notes:
            for target in relative_links(self.read(name)):
                with self.subTest(note=name, link=target):
                    self.assertTrue(os.path.isfile(os.path.join(self.docs, target)), target)
                checked += 1
        # The README alone links the notes a dozen times: a pattern that
        # found none would check nothing.
        self.assertGreaterEqual(checked, len(relative_links(self.read("README.md"))))
        self.assertGreater(len(relative_links(self.read("README.md"))), 5)

    def test_the_installed_readme_is_the_source_s_with_its_links_beside_it(self):
        source_dir = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        with open(os.path.join(source_dir, "README.md"), encoding="utf-8") as f:
            source = f.read()
        self.assertIn("](docs/deployment.md)", source)
        self.assertEqual(self.read("README.md"), source.replace("](docs/", "]("))

    def test_the_notes_that_the_manual_pages_name_are_there(self):
        for name in ("README.md", "deployment.md", "mailer.md"):
            self.assertTrue(os.path.isfile(os.path.join(self.docs, name)), name)


if __name__ == "__main__":
    CMAKE, BUILD = sys.argv[1], sys.argv[2]
    del sys.argv[1:3]
    unittest.main()
