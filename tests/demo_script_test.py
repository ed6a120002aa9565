"""What scripts/demo.sh needs on a fresh machine, where the build's widget
wants npm: install-deps.sh --demo asks for Debian's Node.js and npm when no
npm is on PATH (and leaves a machine's own npm alone), and demo.sh builds
the widget beside the gateway and blat and hands the demo its file, or the
installed package's when it runs the installed programs. Each script runs
in a scratch copy of the tree whose tools are stubs that record how they
were called, so that nothing is installed or built.

Usage: demo_script_test.py [unittest options]
"""

import os
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILT_WIDGET = "build-demo/widget/node_modules/altcha/dist/main/altcha.min.js"
INSTALLED_WIDGET = "/usr/share/tovanel/altcha/altcha.min.js"


class DemoScripts(unittest.TestCase):
    def setUp(self):
        self.tree = tempfile.mkdtemp(prefix="tovanel-demo-script-")
        self.addCleanup(shutil.rmtree, self.tree)
        for folder in ("scripts", "bin"):
            os.mkdir(os.path.join(self.tree, folder))
        self.ran = os.path.join(self.tree, "ran")

    def stub(self, path, body=""):
        """A program at path in the tree that appends its name and arguments to the record."""
        with open(os.path.join(self.tree, path), "w") as f:
            f.write('#!/bin/sh\necho "${0##*/} $*" >> "%s"\n%s' % (self.ran, body))
        os.chmod(os.path.join(self.tree, path), 0o755)

    def record(self):
        with open(self.ran) as f:
            return f.read().splitlines()

    def queried_packages(self, with_npm):
        """The packages that install-deps.sh --demo looks for, on a PATH of stubs alone: dpkg-query says each
        is installed, so nothing is installed."""
        shutil.copy(os.path.join(SOURCE, "scripts", "install-deps.sh"), os.path.join(self.tree, "scripts"))
        self.stub(os.path.join("bin", "dpkg-query"), "echo 'install ok installed'\n")
        os.symlink(shutil.which("grep", path="/usr/bin:/bin"), os.path.join(self.tree, "bin", "grep"))
        if with_npm:
            self.stub(os.path.join("bin", "npm"))
        done = subprocess.run(["/bin/bash", os.path.join(self.tree, "scripts", "install-deps.sh"), "--demo"],
                              env={"PATH": os.path.join(self.tree, "bin")}, capture_output=True, text=True,
                              timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        return [line.split()[-1] for line in self.record() if line.startswith("dpkg-query ")]

    def test_demo_deps_bring_node_and_npm_where_no_npm_is_on_path(self):
        packages = self.queried_packages(with_npm=False)
        self.assertEqual(packages[-2:], ["nodejs", "npm"])
        self.assertIn("lighttpd", packages)
        self.assertNotIn("chromium", packages)

    def test_demo_deps_leave_the_machine_s_own_npm_alone(self):
        packages = self.queried_packages(with_npm=True)
        self.assertNotIn("nodejs", packages)
        self.assertNotIn("npm", packages)
        self.assertIn("lighttpd", packages)

    def run_demo(self, environment):
        shutil.copy(os.path.join(SOURCE, "scripts", "demo.sh"), os.path.join(self.tree, "scripts"))
        self.stub(os.path.join("scripts", "install-deps.sh"))
        self.stub(os.path.join("bin", "cmake"))
        # demo.sh runs demo.py with /usr/bin/python3: a stand-in that records its arguments.
        with open(os.path.join(self.tree, "scripts", "demo.py"), "w") as f:
            f.write("import sys\nwith open(%r, 'a') as f:\n    f.write(' '.join(['demo.py'] + sys.argv[1:]) + '\\n')\n"
                    % self.ran)
        env = dict(environment, PATH=os.path.join(self.tree, "bin") + ":/usr/bin:/bin")
        done = subprocess.run(["/bin/bash", os.path.join(self.tree, "scripts", "demo.sh"), "--once"], env=env,
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        return self.record()

    def test_demo_builds_the_widget_and_serves_the_build_s_file(self):
        self.assertEqual(self.run_demo({}), [
            "install-deps.sh --demo",
            "cmake -S . -B build-demo -G Ninja -DTOVANEL_BUILD_TESTS=OFF",
            "cmake --build build-demo --target tovanel blat tovanel_widget",
            "demo.py --gateway build-demo/tovanel --blat build-demo/blat --widget %s --once" % BUILT_WIDGET,
        ])

    def test_demo_of_the_installed_programs_builds_nothing_and_serves_the_installed_widget(self):
        ran = self.run_demo({"TOVANEL_GATEWAY": "/usr/lib/cgi-bin/tovanel", "TOVANEL_BLAT": "/usr/bin/blat"})
        self.assertEqual(ran, ["demo.py --gateway /usr/lib/cgi-bin/tovanel --blat /usr/bin/blat --widget %s --once"
                               % INSTALLED_WIDGET])


if __name__ == "__main__":
    unittest.main(verbosity=2)
