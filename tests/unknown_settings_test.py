"""Names in the settings that no program reads: the built gateway logs one
line per request naming each, quoted, with the known name it is a slip of;
settings of known names only log nothing, as before.

Usage: unknown_settings_test.py GATEWAY RECORDING_BLAT [unittest options]
With TOVANEL_TARGET=wine both are the Windows builds, run under Wine, where
the settings are the registry.
"""

import os
import re

import gateway_harness as gp
from gateway_harness import TARGET
from settings_file import GATEWAY_KEY, MAILER_KEY

SHIPPED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "settings.reg")
MACHINE = "HKEY_LOCAL_MACHINE\\"


class UnknownSettings(gp.GatewayTest):
    def submit(self):
        body = b"name=Bob&mailto=webmaster"
        return self.run_gateway({"REQUEST_METHOD": "POST", "CONTENT_TYPE": "application/x-www-form-urlencoded",
                                 "CONTENT_LENGTH": str(len(body))}, body)

    def source(self):
        return TARGET.path(self.settings) if TARGET.name == "linux" else b"HKEY_LOCAL_MACHINE"

    def test_each_unknown_name_is_one_part_of_one_line(self):
        mailer = {"SMTP server": "smtp.example.org"}
        cases = [
            ("a misspelt gateway value", {GATEWAY_KEY: {"Honeypot feld": "website"}},
             b'unknown value "Honeypot feld" (did you mean "Honeypot field"?)'),
            ("a known name in other case is read", {GATEWAY_KEY: {"honeypot FIELD": "website"}}, None),
            ("a name with no close one", {GATEWAY_KEY: {"Colour": "blue"}}, b'unknown value "Colour"'),
            ("a misspelt mailer value", {MAILER_KEY: dict(mailer, Sendr="forms@example.org")},
             b'unknown value "Sendr" (did you mean "Sender"?)'),
            ("a name that fakes a line is quoted",
             {GATEWAY_KEY: {'Max "recipients': "3"}},
             b'unknown value "Max ?recipients" (did you mean "Max recipients"?)'),
            ("a backslash is shown as the quoting rule shows it", {GATEWAY_KEY: {'Page\\charset': "utf-8"}},
             b'unknown value "Page?charset" (did you mean "Page charset"?)'),
            ("two at once, gateway first",
             {MAILER_KEY: dict(mailer, Timout="20"), GATEWAY_KEY: {"Allowed orgins": "https://example.org"}},
             b'unknown value "Allowed orgins" (did you mean "Allowed origins"?); '
             b'unknown value "Timout" (did you mean "Timeout"?)'),
        ]
        # The registry of a Wine prefix keeps every key a case imported:
        # keys are the file's cases only.
        if TARGET.name == "linux":
            cases += [
                ("a key one letter off", {MACHINE + "SOFTWARE\\Tovanell": {"Honeypot field": "website"}},
                 b'key "SOFTWARE\\Tovanell" is read by no program (did you mean "SOFTWARE\\Tovanel"?)'),
                ("an aliases key one letter off", {GATEWAY_KEY + "\\Alias": {"sales": "a@example.org"}},
                 b'key "SOFTWARE\\Tovanel\\Alias" is read by no program '
                 b'(did you mean "SOFTWARE\\Tovanel\\Aliases"?)'),
                ("the mailer's key misspelt", {MACHINE + "SOFTWARE\\Public Domain\\Blatt": mailer},
                 b'key "SOFTWARE\\Public Domain\\Blatt" is read by no program '
                 b'(did you mean "SOFTWARE\\Public Domain\\Blat"?)'),
                ("a key far from any is another program's", {MACHINE + "SOFTWARE\\Other": {"x": "1"}}, None),
            ]
        for label, keys, want in cases:
            with self.subTest(label):
                self.fresh()
                keys = dict(keys)
                keys.setdefault(MAILER_KEY, mailer)
                self.write_settings(keys)
                run = self.submit()
                self.assertEqual(run.arg(b"-t"), b"webmaster", "the submission is mailed as before")
                if want is None:
                    self.assertEqual(run.stderr, b"")
                else:
                    line = b"tovanel: settings: " + self.source() + b": " + want
                    self.assertEqual(run.stderr.replace(b"\r\n", b"\n"), line + b"\n")

    def test_the_shipped_file_names_nothing_unknown(self):
        with open(SHIPPED, "rb") as f:
            shipped = f.read()
        with open(self.settings, "wb") as f:
            f.write(shipped)
        run = self.submit()
        self.assertNotIn(b"unknown value", run.stderr)
        self.assertNotIn(b"read by no program", run.stderr)


if __name__ == "__main__":
    gp.main("GATEWAY", "RECORDING_BLAT")
