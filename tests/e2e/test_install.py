"""The installed tool: `cmake --install` gives a working binary and its man page, and the
man page documents exactly the options that the usage text shows."""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import BIN, tool_command

BUILD_DIR = os.path.dirname(BIN)
# The man page as the build makes it from man/folvane-export.1.in (version and release date).
MAN_PAGE = os.path.join(BUILD_DIR, "folvane-export.1")


def usage_options(usage):
    """{name: help text} from the usage text: "  -name string" then "    \\thelp"."""
    lines = usage.split("\n")
    options = {}
    for i, line in enumerate(lines):
        m = re.fullmatch(r"  -(\S+) string", line)
        if m:
            help_line = lines[i + 1]
            assert help_line.startswith("    \t"), repr(help_line)
            options[m.group(1)] = help_line[5:]
    return options


def roff_text(line):
    """A roff line as plain text: the macro name, font changes and escaped dashes removed."""
    line = re.sub(r"^\.[A-Z]+ ?", "", line)
    return re.sub(r"\\f[BIRP]", "", line).replace("\\-", "-")


def man_options(source):
    """{name: paragraph text} for each tagged paragraph (.TP) of the OPTIONS section."""
    section = source.split("\n.SH OPTIONS\n", 1)[1].split("\n.SH ", 1)[0]
    options = {}
    for paragraph in section.split("\n.TP\n")[1:]:
        tag, _, body = paragraph.partition("\n")
        m = re.fullmatch(r'\.BI \\-(\S+) " string"', tag)
        assert m, "option tag not in the form .BI \\-name \" string\": " + tag
        text = " ".join(roff_text(l) for l in body.split("\n") if l)
        options[m.group(1)] = text
    return options


class TestInstall(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="folvane-install-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_installed_binary_and_man_page(self):
        prefix = os.path.join(self.tmp, "prefix")
        proc = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.assertEqual(proc.returncode, 0, proc.stdout.decode())
        installed = os.path.join(prefix, "bin", "folvane-export")
        man = os.path.join(prefix, "share", "man", "man1", "folvane-export.1")
        self.assertTrue(os.access(installed, os.X_OK), installed)
        with open(man, "rb") as got, open(MAN_PAGE, "rb") as want:
            self.assertEqual(got.read(), want.read())

        # The usage path of the installed copy, run from elsewhere, with an empty environment.
        r = subprocess.run(tool_command(installed) + ["-h"], cwd=self.tmp, env={},
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"")
        usage = r.stderr.decode()
        self.assertTrue(usage.startswith("Usage of %s:\n" % installed), usage)
        self.assertEqual(sorted(usage_options(usage)),
                         ["baseurl", "exportdir", "tokenid", "tokensecret"])
        self.assertEqual(os.listdir(self.tmp), ["prefix"], "the usage path wrote files")

    def test_man_page_lists_the_options_of_the_usage_text(self):
        r = subprocess.run(tool_command() + ["-help"], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        usage = usage_options(r.stderr.decode())
        with open(MAN_PAGE, encoding="utf-8") as f:
            source = f.read()
        documented = man_options(source)
        synopsis = source.split("\n.SH SYNOPSIS\n", 1)[1].split("\n.SH ", 1)[0]
        # The same options, in the same order (the usage text sorts them by name).
        self.assertEqual(list(documented), list(usage))
        for name, help_text in usage.items():
            with self.subTest(option=name):
                self.assertIn(help_text, documented[name])
                self.assertIn("\\-" + name + "\n", synopsis)

    def test_man_page_sections_and_release(self):
        with open(MAN_PAGE, encoding="utf-8") as f:
            source = f.read()
        sections = re.findall(r"^\.SH (.+)$", source, re.M)
        for name in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS",
                     "DIAGNOSTICS", "SECURITY", "SEE ALSO"):
            self.assertIn(name, sections)
        # The date and version are those of the newest changelog entry, not typed in.
        changelog = os.path.join(os.path.dirname(__file__), "..", "..", "packaging", "changelog")
        with open(changelog, encoding="utf-8") as f:
            entries = f.read()
        version = re.match(r"folvane-export \(([^)]+)\)", entries).group(1)
        day = re.search(r"^ -- .*>  \w+, (\d+ \w+ \d+) ", entries, re.M).group(1)
        date = time.strftime("%Y-%m-%d", time.strptime(day, "%d %b %Y"))
        self.assertEqual(source.split("\n", 1)[0],
                         '.TH FOLVANE-EXPORT 1 "%s" "folvane-export %s" "User Commands"'
                         % (date, version))


if __name__ == "__main__":
    unittest.main()
