"""Nights of folvane-backup over seeded random histories of a wiki, each compared with a real
folvane-export of the same state (full_export.py); and that comparison's own check."""

import os
import shutil
import unittest

import full_export
from harness import E2ETestCase, Wiki, book, chapter, page


class TestFullExportComparison(E2ETestCase):
    """A comparison that passes whatever it is given would hide every fault of the nights."""

    def setUp(self):
        super().setUp()
        self.dest = os.path.join(self.tmp, "dest")
        os.makedirs(os.path.join(self.dest, "snapshots"))

    def make_current(self, server, name):
        """A snapshot written by a full export of `server`, named by `current`."""
        snapshot = os.path.join(self.dest, "snapshots", name)
        self.assertEqual(self.export(server, exportdir=snapshot).status, 0)
        link = os.path.join(self.dest, "current")
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink("snapshots/" + name, link)
        return snapshot

    def test_every_difference_fails_the_comparison(self):
        server = self.serve(Wiki(books=[book(1, "guide")], chapters=[chapter(5, 1, "setup")],
                                 pages=[page(10, 1, "intro", markdown="# Intro"),
                                        page(11, 1, "install", chapter_id=5, html="<p>make</p>")]))
        export = full_export.compare(self, server, self.make_current(server, "a"))
        self.assertFalse(export.aborted)
        self.assertEqual(sorted(export.tree), [".", "guide/", "guide/intro.md", "guide/setup/",
                                               "guide/setup/install.html"])

        def byte(s):
            with open(os.path.join(s, "guide/intro.md"), "r+b") as f:
                f.write(b"!")

        changes = {
            "a byte": byte,
            "a file's mode": lambda s: os.chmod(os.path.join(s, "guide/intro.md"), 0o600),
            "a folder's mode": lambda s: os.chmod(os.path.join(s, "guide/setup"), 0o755),
            "the folder's own mode": lambda s: os.chmod(s, 0o700),
            "a file missing": lambda s: os.unlink(os.path.join(s, "guide/setup/install.html")),
            "an extra file": lambda s: open(os.path.join(s, "guide/extra.md"), "w").close(),
            "an empty folder": lambda s: os.mkdir(os.path.join(s, "guide/empty")),
            "a link for a file": lambda s: (os.unlink(os.path.join(s, "guide/intro.md")),
                                            os.symlink("/etc/hostname",
                                                       os.path.join(s, "guide/intro.md"))),
        }
        for what, change in changes.items():
            with self.subTest(what):
                snapshot = os.path.join(self.dest, "snapshots", "b")
                shutil.rmtree(snapshot, ignore_errors=True)
                shutil.copytree(os.path.join(self.dest, "snapshots", "a"), snapshot,
                                symlinks=True, copy_function=shutil.copy2)
                os.chmod(snapshot, os.stat(os.path.join(self.dest, "snapshots", "a")).st_mode)
                os.unlink(os.path.join(self.dest, "current"))
                os.symlink("snapshots/b", os.path.join(self.dest, "current"))
                full_export.check_night(self, export, 0, self.dest, None)  # the copy is equal
                change(snapshot)
                with self.assertRaises(AssertionError):
                    full_export.check_night(self, export, 0, self.dest, None)
        with self.assertRaises(AssertionError):
            full_export.check_night(self, export, 1, self.dest, "snapshots/b")

    def test_an_export_that_aborts_requires_the_night_to_refuse(self):
        server = self.serve(Wiki(books=[book(1, "..")], pages=[page(10, 1, "up", markdown="x")]))
        export = full_export.compare(self, server, os.path.join(self.tmp, "never-read"))
        self.assertTrue(export.aborted)
        self.assertIn("lies outside the export directory", export.message)
        self.assertEqual(export.tree, {})
        full_export.check_night(self, export, 1, self.dest, None)
        with self.assertRaises(AssertionError):
            full_export.check_night(self, export, 0, self.dest, None)
        self.make_current(self.serve(Wiki(pages=[page(10, 0, "up", markdown="x")])), "a")
        full_export.check_night(self, export, 3, self.dest, "snapshots/a")
        with self.assertRaises(AssertionError):
            full_export.check_night(self, export, 3, self.dest, None)


if __name__ == "__main__":
    unittest.main()
