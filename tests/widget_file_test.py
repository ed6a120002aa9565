"""The bot shield's widget as the package ships it: the build is installed
into a scratch DESTDIR with the rules that cpack packs, and the installed
altcha.min.js must be, byte for byte, dist/main/altcha.min.js of the tarball
that widget/package-lock.json pins, that tarball must match the lock's
integrity hash, and the licence must come with it. The sample form must load
the file by the name it is installed under.

Usage: widget_file_test.py CMAKE BUILD_DIR [unittest options]

The tarball comes from `npm pack` (npm's cache, else its registry), kept in
TOVANEL_WIDGET_TARBALLS (ctest names a folder in the build tree).
"""

import base64
import hashlib
import html.parser
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

CMAKE = None
BUILD = None
REPOSITORY = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TARBALLS = os.environ.get("TOVANEL_WIDGET_TARBALLS") or os.path.join(REPOSITORY, "build", "tests", "widget-tarballs")
SHIPPED = "usr/share/tovanel/altcha"


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def locked(name):
    with open(os.path.join(REPOSITORY, "widget", "package-lock.json"), encoding="utf-8") as f:
        return json.load(f)["packages"]["node_modules/" + name]


def integrity_of(data):
    return "sha512-" + base64.b64encode(hashlib.sha512(data).digest()).decode()


def packed_tarball(name, version):
    """The registry's tarball of name@version, packed once into TARBALLS."""
    os.makedirs(TARBALLS, exist_ok=True)
    path = os.path.join(TARBALLS, "%s-%s.tgz" % (name, version))
    if not os.path.exists(path):
        subprocess.run(["npm", "pack", "--loglevel=error", "--pack-destination", TARBALLS, "%s@%s" % (name, version)],
                       check=True, stdout=subprocess.DEVNULL, timeout=300)
    return path


class ScriptSources(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.sources = []

    def handle_starttag(self, tag, attrs):
        if tag == "script" and dict(attrs).get("src"):
            self.sources.append(dict(attrs)["src"])


class ShippedWidgetTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tovanel-widget-file-")
        done = subprocess.run([CMAKE, "--install", BUILD, "--prefix", "/usr"], env=dict(os.environ, DESTDIR=cls.root),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        if done.returncode != 0:
            shutil.rmtree(cls.root, True)
            raise RuntimeError("cmake --install failed: %s" % done.stdout.decode(errors="replace"))
        cls.lock = locked("altcha")
        cls.tarball = read_bytes(packed_tarball("altcha", cls.lock["version"]))
        with tarfile.open(fileobj=io.BytesIO(cls.tarball)) as archive:
            cls.packed = {m.name: archive.extractfile(m).read() for m in archive.getmembers() if m.isfile()}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, True)

    def installed(self, *parts):
        return read_bytes(os.path.join(self.root, *parts))

    def test_the_pin_is_exact_and_the_tarball_is_the_locked_one(self):
        with open(os.path.join(REPOSITORY, "widget", "package.json"), encoding="utf-8") as f:
            manifest = json.load(f)
        self.assertEqual(manifest["dependencies"]["altcha"], self.lock["version"])
        self.assertRegex(self.lock["version"], r"^\d+\.\d+\.\d+$")
        self.assertEqual(integrity_of(self.tarball), self.lock["integrity"])

    def test_the_installed_widget_is_the_locked_tarball_s_file(self):
        shipped = self.installed(SHIPPED, "altcha.min.js")
        self.assertEqual(hashlib.sha256(shipped).hexdigest(),
                         hashlib.sha256(self.packed["package/dist/main/altcha.min.js"]).hexdigest())

    def test_the_licence_comes_with_it(self):
        licence = self.packed["package/LICENSE.txt"]
        self.assertEqual(self.installed(SHIPPED, "LICENSE.txt"), licence)
        copyright_file = self.installed("usr/share/doc/tovanel/copyright").decode()
        stanza = copyright_file[copyright_file.index("Files: altcha/*"):]
        holders = re.search(r"^Copyright \(c\) (.+)$", licence.decode(), re.M).group(1)
        self.assertIn("\nCopyright: %s\n" % holders, stanza)
        # Each line of the licence's text, as the copyright format indents it.
        text = licence.decode().split(holders, 1)[1].strip()
        for line in text.splitlines():
            self.assertIn("\n " + (line or "."), stanza)

    def test_the_sample_form_loads_it_by_its_installed_name(self):
        page = ScriptSources()
        page.feed(self.installed("usr/share/doc/tovanel/examples/contact-shield.html").decode())
        self.assertEqual(page.sources, ["altcha.min.js"])
        self.assertTrue(os.path.isfile(os.path.join(self.root, SHIPPED, page.sources[0])))


if __name__ == "__main__":
    CMAKE, BUILD = sys.argv[1], sys.argv[2]
    del sys.argv[1:3]
    unittest.main()
