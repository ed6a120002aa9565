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

# Registry keys that the settings file may set; emptied before each import
# so that a value left out of the file is missing in the registry too.
SETTINGS_KEYS = [r"HKLM\SOFTWARE\Public Domain\Blat", r"HKLM\SOFTWARE\Tovanel"]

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

    def command(self, gateway):
        return [gateway]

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

    def command(self, gateway):
        return ["wine", gateway]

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

    def reg(self, *args, check=True):
        done = subprocess.run(["wine", "reg"] + list(args), env=self.wine_env, timeout=60,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if check and done.returncode != 0:
            raise AssertionError("wine reg %s: exit %d: %r" % (" ".join(args), done.returncode, done.stderr))

    def use_settings(self, settings_path):
        text = None
        if os.path.exists(settings_path):
            with open(settings_path, "rb") as f:
                text = f.read()
        # Each reg run costs a Wine start: import only what changed.
        if text == self.imported:
            return
        for key in SETTINGS_KEYS:
            self.reg("delete", key, "/f", check=False)
        if text is not None:
            self.reg("import", self.windows_path(settings_path))
        self.imported = text


def from_environment():
    return WineTarget() if os.environ.get("TOVANEL_TARGET") == "wine" else LinuxTarget()
