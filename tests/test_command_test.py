"""scripts/test.sh ends with one line that says what ran and whether it
passed. The script runs here in a scratch copy of the tree whose steps are
stubs (each records that it ran and exits as the case says), so the real
suite is not started again from inside itself.

Usage: test_command_test.py [unittest options]
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPTS = ["install-deps.sh", "check-format.sh", "test-deployment.sh", "test-sanitizers.sh", "fuzz.sh",
           "test-windows.sh"]
TOOLS = ["cmake", "ctest", "nproc"]
FULL = ("install-deps, check-format, configure, build, ctest, test-deployment, test-sanitizers, fuzz, "
        "test-windows")


class TestCommandTest(unittest.TestCase):
    def setUp(self):
        self.tree = tempfile.mkdtemp(prefix="tovanel-test-command-")
        self.addCleanup(shutil.rmtree, self.tree)
        os.mkdir(os.path.join(self.tree, "scripts"))
        os.mkdir(os.path.join(self.tree, "bin"))
        shutil.copy(os.path.join(SOURCE, "scripts", "test.sh"), os.path.join(self.tree, "scripts"))
        self.ran = os.path.join(self.tree, "ran")
        for name in SCRIPTS:
            self.stub(os.path.join("scripts", name))
        for name in TOOLS:
            self.stub(os.path.join("bin", name))

    def stub(self, path, status=0):
        # Each stub appends its name and arguments, then exits with its status.
        with open(os.path.join(self.tree, path), "w") as f:
            f.write('#!/bin/sh\necho "$(basename "$0") $*" >> "%s"\n' % self.ran)
            f.write('[ "$(basename "$0")" = nproc ] && echo 2\nexit %d\n' % status)
        os.chmod(os.path.join(self.tree, path), 0o755)

    def run_command(self, *arguments):
        env = dict(os.environ, PATH=os.path.join(self.tree, "bin") + ":/usr/bin:/bin")
        done = subprocess.run(["bash", os.path.join(self.tree, "scripts", "test.sh"), *arguments], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        lines = done.stdout.decode().splitlines()
        ran = open(self.ran).read().splitlines() if os.path.exists(self.ran) else []
        return done.returncode, lines, [line.split()[0] for line in ran]

    def test_all_steps_pass(self):
        status, lines, ran = self.run_command()
        self.assertEqual(status, 0)
        self.assertRegex(lines[-1], r"^test\.sh: passed: %s \(\d+m\d+s\)$" % re.escape(FULL))
        self.assertEqual(ran, ["install-deps.sh", "check-format.sh", "cmake", "cmake", "nproc", "ctest",
                               "test-deployment.sh", "test-sanitizers.sh", "fuzz.sh", "test-windows.sh"])

    def test_a_failing_step_is_named_and_the_rest_do_not_run(self):
        self.stub(os.path.join("scripts", "fuzz.sh"), status=3)
        status, lines, ran = self.run_command()
        self.assertEqual(status, 3)
        self.assertRegex(lines[-1], r"^test\.sh: FAILED at fuzz \(exit 3\); passed before it: install-deps, "
                                    r"check-format, configure, build, ctest, test-deployment, test-sanitizers "
                                    r"\(\d+m\d+s\)$")
        self.assertNotIn("test-windows.sh", ran)

    def test_a_first_step_failing_has_nothing_passed(self):
        self.stub(os.path.join("scripts", "install-deps.sh"), status=1)
        status, lines, ran = self.run_command()
        self.assertEqual(status, 1)
        self.assertRegex(lines[-1], r"^test\.sh: FAILED at install-deps \(exit 1\); passed before it: nothing ")
        self.assertEqual(ran, ["install-deps.sh"])

    def test_system_curl(self):
        status, lines, ran = self.run_command("--system-curl")
        self.assertEqual(status, 0)
        self.assertRegex(lines[-1], r"^test\.sh: passed: install-deps, configure, build, "
                                    r"ctest -L blat \(system libcurl\) \(\d+m\d+s\)$")
        self.assertEqual(ran, ["install-deps.sh", "cmake", "cmake", "nproc", "ctest"])


if __name__ == "__main__":
    unittest.main()
