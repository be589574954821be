"""The trace after an abort: the "panic: " line, an empty line, then one short line per
frame of the failing thread (its qualified name, and file and line where the binary has
them), at most 20."""

import os
import re
import unittest

import harness
from harness import Answer, E2ETestCase, Wiki, book, page

# "  name" or "  name (file:line)"; a name has no parameter list or template arguments.
# Functions inlined into a caller may be named without their namespace (line tables
# give only the bare name, such as "operator()" for a lambda).
FRAME = re.compile(r"  (?P<name>(?:[^ ()<>]|\(anonymous namespace\)|operator\(\))+)"
                   r"(?: \((?P<file>[^ ()]+?)(?::\d+)?\))?")


class TestTrace(E2ETestCase):
    def trace(self, result, context=None):
        """The frames' names; `context` is the line expected before them, if any."""
        head, empty, *frames = result.stderr.rstrip("\n").split("\n")
        self.assertTrue(head.startswith("panic: "), result.stderr)
        self.assertEqual(empty, "", result.stderr)
        if context is not None:
            self.assertEqual(frames.pop(0), context, result.stderr)
        self.assertTrue(1 <= len(frames) <= 20, result.stderr)
        names = []
        for line in frames:
            m = FRAME.fullmatch(line)
            self.assertIsNotNone(m, "not a short frame line: %r\n%s" % (line, result.stderr))
            # Our own files are named from the top of the source tree, never by
            # the folder the build ran in.
            if m.group("name").startswith("folvane::") and m.group("file"):
                self.assertTrue(m.group("file").startswith("src/"), line)
            names.append(m.group("name"))
        return names

    def test_main_and_writer_threads(self):
        wiki = Wiki(books=[book(1, "b")], pages=[page(5, 1, "p", markdown="x")])
        cases = [
            # A rejected token: the wiki answers without any data. The request and its
            # answer are named before the trace.
            ("rejected token", lambda: self.serve(lambda req: Answer(b"", status=401)),
             None, "unexpected end of JSON input", ["folvane::getBookMap", "folvane::Main"]),
            # The page's file name is taken by a folder: the write fails on its thread,
            # which has no request to name.
            ("page write", lambda: self.serve(wiki), "b/p.md", None,
             ["folvane::writeOutPageContent"]),
        ]
        for name, server, blocker, message, expected in cases:
            with self.subTest(name):
                out = os.path.join(self.tmp, name.replace(" ", "-"))
                if blocker:
                    os.makedirs(os.path.join(out, blocker))
                started = server()
                r = self.export(started, exportdir=out)
                self.assertPanic(r, message)
                context = ('request: GET "%s/api/books?count=200&offset=0", status 401' % started.url
                           if message else None)
                names = self.trace(r, context)
                if context is None:
                    self.assertFalse(r.stderr.split("\n")[2].startswith("request: "), r.stderr)
                for want in expected:
                    self.assertIn(want, names, r.stderr)


if __name__ == "__main__":
    unittest.main()
