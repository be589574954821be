"""A snapshot compared with a real folvane-export of the same wiki state.

A night of folvane-backup promises that its snapshot is the tree a full folvane-export of
the same wiki writes, and that where such an export aborts, the night refuses. This module
runs that export and makes the comparison, for any test built on harness.E2ETestCase:

    export = full_export.compare(test, server, snapshot)
        Runs folvane-export against `server` (a harness.Server, whose wiki must not change
        meanwhile) into a fresh folder and returns a FullExport. When the export succeeded,
        it asserts that the folder `snapshot` holds the same tree: the same paths, the same
        bytes in each file, the same permission bits on every file and folder, the folder
        itself included unless `root_mode=False`. When the export aborted, nothing is
        compared and `export.aborted` is true: the caller requires its night to refuse.

    export = full_export.run(test, server)
        The export alone, into a fresh folder that is removed again; its tree is kept in
        `export.tree` (as files_and_modes gives it). It may run while a night runs against
        another harness.Server of the same wiki, as both are mostly pauses.

    full_export.check_night(test, export, status, dest, before)
        The whole promise for a night that ended with exit status `status` in the backup
        folder `dest`, whose `current` named `before` (its link text, or None) before the
        night, given `export` of the same wiki state: when the export succeeded, the night
        succeeded and `current` is the export's tree; when the export aborted, the night did
        not succeed and `current` still names `before`.

    full_export.files_and_modes(root)
        {relative path: (content, permission bits)} of everything below `root`, never
        following a link: a file's content is its bytes, a folder's None (its path ends in
        "/"), a link's "-> target". The folder itself is ".".

The export's requests are made to `server` like any others: take what a night received
from `server.requests` before calling these. Modes depend on the umask, which the export
and the night share as children of the test.
"""

import os
import shutil
import stat
import tempfile

ROOT = "."


def files_and_modes(root):
    out = {ROOT: (None, stat.S_IMODE(os.lstat(root).st_mode))}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            st = os.lstat(full)
            path = os.path.relpath(full, root)
            if stat.S_ISLNK(st.st_mode):
                content = "-> " + os.readlink(full)
            elif stat.S_ISDIR(st.st_mode):
                path, content = path + "/", None
            else:
                with open(full, "rb") as f:
                    content = f.read()
            out[path] = (content, stat.S_IMODE(st.st_mode))
    return out


class FullExport:
    """One run of folvane-export: `result` (a harness.Result), `aborted` (it did not end with
    0), `message` (the first line of its standard error, or None) and `tree` (files_and_modes
    of what it wrote; empty when it made no folder, as with a wiki that has no pages)."""

    def __init__(self, result, tree):
        self.result = result
        self.aborted = result.status != 0
        self.message = result.panic_line() or None
        self.tree = tree


def run(test, server):
    parent = tempfile.mkdtemp(prefix="full-export-", dir=test.tmp)
    folder = os.path.join(parent, "export")
    try:
        result = test.export(server, exportdir=folder)
        tree = files_and_modes(folder) if os.path.isdir(folder) else {}
    finally:
        shutil.rmtree(parent, ignore_errors=True)
    return FullExport(result, tree)


def _assert_same(test, export, snapshot, root_mode, what):
    got = files_and_modes(snapshot)
    want = dict(export.tree)
    if not want or not root_mode:
        # An export of no pages makes no folder at all, while a snapshot is always one.
        got.pop(ROOT)
        want.pop(ROOT, None)
    if got == want:
        return
    lines = ["%s differs from a full export of the same wiki:" % what]
    for path in sorted(set(got) | set(want)):
        if path not in want:
            lines.append("  only in %s: %s %r" % (what, path, got[path][0]))
        elif path not in got:
            lines.append("  only in the export: %s %r" % (path, want[path][0]))
        elif got[path][0] != want[path][0]:
            lines.append("  %s holds %r, the export's %r" % (path, got[path][0], want[path][0]))
        elif got[path][1] != want[path][1]:
            lines.append("  %s has mode %o, the export's %o" % (path, got[path][1], want[path][1]))
    test.fail("\n".join(lines))


def compare(test, server, snapshot, root_mode=True):
    export = run(test, server)
    if not export.aborted:
        _assert_same(test, export, snapshot, root_mode, snapshot)
    return export


def check_night(test, export, status, dest, before, root_mode=True):
    current = os.path.join(dest, "current")
    if export.aborted:
        test.assertNotEqual(status, 0, "the night succeeded where a full export aborts with %r"
                            % export.message)
        now = os.readlink(current) if os.path.lexists(current) else None
        test.assertEqual(now, before, "a night that a full export aborts on changed current")
    else:
        test.assertEqual(status, 0, "the night failed where a full export succeeds")
        _assert_same(test, export, os.path.realpath(current), root_mode, "current")
