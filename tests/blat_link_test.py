"""How blat is linked: with the minimal link, libcurl is inside the program
and OpenSSL stays the system's shared library (its security updates reach
blat without a rebuild), and the build directory records the curl source
package it came from; with the system link, blat loads the system's libcurl.
The C++ runtime is linked in with the minimal link, except in the sanitizer
and fuzz builds, whose runtimes want the shared one.

Usage: /usr/bin/python3 blat_link_test.py BLAT minimal|system static|shared CURL_SOURCE_FACTS [unittest options]
"""

import hashlib
import os
import re
import subprocess
import sys
import unittest

BLAT = LINK = RUNTIME = FACTS = None


def needed(program):
    """The shared libraries that the program names for the loader."""
    out = subprocess.run(["readelf", "-d", program], check=True, capture_output=True, text=True, timeout=60).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def facts(path):
    with open(path) as f:
        return dict(line.rstrip("\n").split(": ", 1) for line in f if ": " in line)


class Link(unittest.TestCase):
    def test_libraries_the_loader_binds(self):
        libraries = needed(BLAT)
        self.assertIn("libc.so.6", libraries)
        if LINK == "minimal":
            self.assertFalse([n for n in libraries if n.startswith("libcurl")], libraries)
            self.assertIn("libssl.so.3", libraries)
            self.assertIn("libcrypto.so.3", libraries)
        else:
            self.assertTrue([n for n in libraries if n.startswith("libcurl")], libraries)
        runtime = [n for n in libraries if n.startswith(("libstdc++", "libgcc_s"))]
        if RUNTIME == "static":
            self.assertEqual(runtime, [], libraries)
        else:
            self.assertIn("libstdc++.so.6", runtime, libraries)

    def test_the_build_records_the_curl_source(self):
        if LINK != "minimal":
            self.skipTest("the system's libcurl comes with no curl source of the build's own")
        record = facts(FACTS)
        self.assertRegex(record["Version"], r"^[0-9][0-9.]*-[0-9A-Za-z.+~]+$")
        self.assertEqual(record["Dsc"], "curl_%s.dsc" % record["Version"].split(":")[-1])
        dsc = os.path.join(os.path.dirname(FACTS), "source", record["Dsc"])
        with open(dsc, "rb") as f:
            text = f.read()
        self.assertEqual(record["Dsc-SHA256"], hashlib.sha256(text).hexdigest())
        self.assertIn(b"\nSource: curl\n", text)
        self.assertIn(("\nVersion: %s\n" % record["Version"]).encode(), text)


if __name__ == "__main__":
    BLAT, LINK, RUNTIME, FACTS = sys.argv[1:5]
    unittest.main(argv=[sys.argv[0]] + sys.argv[5:])
