"""The one writer of settings files for the tests: the text format of Windows
registry exports, which the gateway and the mailer read on POSIX and which
`reg import` loads into Wine's registry for the Windows build.

A settings file is given as {key path: {value name: value}}, keys and values
written in the order given. A value is a str (written quoted, with the two
escapes `\\\\` and `\\"`), a Raw (written as it stands after `=`: a dword, a
hex(7) list, or anything a test wants to plant), or None (left out).
"""

HEADER = "Windows Registry Editor Version 5.00"
MAILER_KEY = r"HKEY_LOCAL_MACHINE\SOFTWARE\Public Domain\Blat"
GATEWAY_KEY = r"HKEY_LOCAL_MACHINE\SOFTWARE\Tovanel"


class Raw(str):
    """A value written as it stands, such as 'dword:0000000a'."""


def quoted(text):
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')


def dword(number):
    return Raw("dword:%08x" % number)


def multi_string(strings):
    """A REG_MULTI_SZ value: each string in UTF-16LE with its terminator, then one more."""
    data = "".join(s + "\0" for s in strings).encode("utf-16-le") + b"\0\0"
    return Raw("hex(7):" + ",".join("%02x" % b for b in data))


def text(keys):
    lines = [HEADER, ""]
    for key, values in keys.items():
        lines.append("[%s]" % key)
        for name, value in values.items():
            if value is not None:
                lines.append("%s=%s" % (quoted(name), value if isinstance(value, Raw) else quoted(value)))
        lines.append("")
    return "\r\n".join(lines)


def write(path, keys):
    with open(path, "wb") as f:
        f.write(text(keys).encode("utf-8"))
