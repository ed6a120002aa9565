"""How the program tests start the gateway: the Linux build as it stands, or
the Windows build under Wine (TOVANEL_TARGET=wine).

Under Wine the gateway sees Windows paths (Z: is the Linux root), reads its
settings from the registry of the Wine prefix named by WINEPREFIX, and takes
TEMP and PATH from WINETEMP and WINEPATH, since Wine keeps the Linux values
of those two for itself. The prefix's own TEMP entries must be gone
(scripts/test-windows.sh removes them), or they would win over WINETEMP.
"""

import os
import subprocess
import sys
import tempfile

HEADER = b"Windows Registry Editor Version 5.00"
# Registry keys that the settings file may set; deleted at the start of each
# import, so that a value left out of the file is missing in the registry too.
SETTINGS_KEYS = [rb"HKEY_LOCAL_MACHINE\SOFTWARE\Public Domain\Blat", rb"HKEY_LOCAL_MACHINE\SOFTWARE\Tovanel"]
# Now and then, under a load of many Wine processes, a Wine program ends with
# status 1 before it runs at all (the gateway itself never ends so: it
# always exits 0). Such a run is tried again, this many times in all.
WINE_TRIES = 3
# And now and then Wine's loader trips over an assertion of the C library's
# while the process ends, after the program has ended: the status is then
# the loader's 127, and this line its last words.
WINE_TEARDOWN_FAULT = b"Inconsistency detected by ld.so: dl-fini.c"

# What an earlier run may have left in the prefix is not known.
UNKNOWN = object()


class LinuxTarget:
    name = "linux"
    mailer_file = "blat"
    line_end = b"\n"
    # Two variables may differ only in the case of their names.
    names_can_differ_in_case = True
    # A symbolic link in place of the output file can be told and refused.
    sees_symbolic_links = True

    def run(self, gateway, stdin, **options):
        """Runs the gateway as subprocess.run does."""
        return subprocess.run([gateway], stdin=stdin, **options)

    def path(self, linux_path):
        """The path as the gateway names it, as bytes."""
        return os.fsencode(linux_path)

    def environment(self, env):
        return dict(env)

    def use_settings(self, settings_path):
        """Makes the file at settings_path (absent: no settings) the gateway's settings."""


class WineTarget:
    name = "wine"
    mailer_file = "blat.exe"
    # The mailer's C runtime writes its report in text mode.
    line_end = b"\r\n"
    # Windows holds one variable per name, whatever its case.
    names_can_differ_in_case = False
    # Wine shows a Linux symbolic link as the file it points to.
    sees_symbolic_links = False

    def __init__(self):
        self.wine_env = {"PATH": "/usr/bin:/bin", "WINEPREFIX": os.environ["WINEPREFIX"], "WINEDEBUG": "-all"}
        self.imported = UNKNOWN

    def windows_path(self, linux_path):
        return "Z:" + os.path.abspath(linux_path).replace("/", "\\")

    def path(self, linux_path):
        return os.fsencode(self.windows_path(linux_path))

    def environment(self, env):
        result = {}
        for key, value in env.items():
            if key == "TEMP":
                result["WINETEMP"] = self.windows_path(value) if value else ""
            elif key == "PATH":
                result["WINEPATH"] = ";".join(self.windows_path(d) for d in value.split(":") if d)
            elif key != "TOVANEL_SETTINGS":
                result[key] = value
        result.update(self.wine_env)
        return result

    def run(self, gateway, stdin, **options):
        """Runs the gateway under Wine as subprocess.run does, again when Wine
        failed to start it (see WINE_TRIES); stdin is a file or a constant."""
        for attempt in range(WINE_TRIES):
            if attempt > 0 and hasattr(stdin, "seek"):
                stdin.seek(0)
            completed = subprocess.run(["wine", gateway], stdin=stdin, **options)
            if not wine_failed_to_start(completed):
                break
            print("wine did not start %s: %r" % (gateway, completed.stderr), file=sys.stderr)
        fault_at = completed.stderr.find(WINE_TEARDOWN_FAULT) if completed.stderr else -1
        if completed.returncode == 127 and fault_at >= 0:
            # The gateway had ended, and its status is always 0.
            print("wine faulted after %s ended: %r" % (gateway, completed.stderr[fault_at:]), file=sys.stderr)
            completed.stderr = completed.stderr[:fault_at]
            completed.returncode = 0
        return completed

    def use_settings(self, settings_path):
        text = None
        if os.path.exists(settings_path):
            with open(settings_path, "rb") as f:
                text = f.read()
        # Each reg run costs a Wine start: import only what changed, and
        # delete the old keys in the same import.
        if text == self.imported:
            return
        body = HEADER + b"\r\n" if text is None else text
        if not body.startswith(HEADER):
            raise AssertionError("settings for the registry must start with the header line")
        deletions = b"".join(b"\r\n[-" + key + b"]\r\n" for key in SETTINGS_KEYS)
        with tempfile.NamedTemporaryFile(suffix=".reg", delete=False) as f:
            f.write(HEADER + b"\r\n" + deletions + body[len(HEADER):])
        try:
            for attempt in range(WINE_TRIES):
                done = subprocess.run(["wine", "reg", "import", self.windows_path(f.name)], env=self.wine_env,
                                      timeout=60, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                if done.returncode == 0:
                    break
        finally:
            os.remove(f.name)
        if done.returncode != 0:
            raise AssertionError("wine reg import: exit %d: %r" % (done.returncode, done.stderr))
        self.imported = text


def wine_failed_to_start(completed):
    return completed.returncode == 1 and not completed.stdout


def from_environment():
    return WineTarget() if os.environ.get("TOVANEL_TARGET") == "wine" else LinuxTarget()
