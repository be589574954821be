"""The nightly backup script of the README, run as it is printed there (only the folder,
the wiki's address and the token id are put in): a complete export replaces the last
one, a failed night leaves it as it was."""

import os
import re
import shlex
import stat
import subprocess
import unittest

import harness
from harness import BIN, ID, SECRET, Answer, E2ETestCase, Wiki, book, page

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")


def backup_script():
    with open(README, encoding="utf-8") as f:
        text = f.read()
    section = text.split("\n## Nightly backups\n", 1)[1]
    return re.search(r"```sh\n(#!/bin/sh\n.*?)```", section, re.S).group(1)


class TestBackupScript(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.dest = os.path.join(self.tmp, "backup")
        os.mkdir(self.dest)
        # The tool under its installed name on PATH (through the wrapper, if any).
        bindir = os.path.join(self.tmp, "bin")
        os.mkdir(bindir)
        tool = os.path.join(bindir, "folvane-export")
        with open(tool, "w") as f:
            f.write("#!/bin/sh\nexec %s \"$@\"\n" % " ".join(
                shlex.quote(a) for a in list(getattr(harness, "TOOL_WRAPPER", [])) + [BIN]))
        os.chmod(tool, 0o755)
        self.path = bindir + ":" + os.environ.get("PATH", "/usr/bin:/bin")
        # The secret where systemd's LoadCredential= puts it.
        self.credentials = os.path.join(self.tmp, "credentials")
        os.mkdir(self.credentials, 0o700)
        with open(os.path.join(self.credentials, "token-secret"), "w") as f:
            f.write(SECRET + "\n")

    def run_backup(self, server):
        script = backup_script()
        for old, new in (("dest=/srv/wiki-backup", "dest=" + shlex.quote(self.dest)),
                         ("https://wiki.example.com", server.url), ("AbCdEf123", ID)):
            self.assertIn(old, script)
            script = script.replace(old, new)
        path = os.path.join(self.tmp, "wiki-backup")
        with open(path, "w") as f:
            f.write(script)
        os.chmod(path, stat.S_IRWXU)
        env = dict(harness.TOOL_ENV, PATH=self.path, HOME=self.tmp,
                   CREDENTIALS_DIRECTORY=self.credentials)
        return subprocess.run([path], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=120)

    def test_a_failed_night_keeps_the_last_good_copy(self):
        wiki = Wiki(books=[book(1, "b")], pages=[page(5, 1, "p", markdown="first")])
        r = self.run_backup(self.serve(wiki))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.tree(self.dest), {"current/": None, "current/b/": None,
                                                "current/b/p.md": b"first"})

        wiki.pages[0]["markdown"] = "second"
        r = self.run_backup(self.serve(wiki))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.tree(self.dest)["current/b/p.md"], b"second")
        self.assertEqual(self.tree(self.dest)["previous/b/p.md"], b"first")

        # A rejected token: status 2, and nothing of that night is left.
        r = self.run_backup(self.serve(lambda req: Answer(b"", status=401)))
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn(b"panic: unexpected end of JSON input", r.stderr)
        self.assertNotIn(SECRET.encode(), r.stdout + r.stderr)
        self.assertEqual(sorted(os.listdir(self.dest)), ["current", "previous"])
        self.assertEqual(self.tree(self.dest)["current/b/p.md"], b"second")


if __name__ == "__main__":
    unittest.main()
