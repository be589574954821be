"""folvane-backup's read-only modes: --verify rehashes snapshots (or a tree copied out of
one) against their manifests, --changes compares two manifests. Neither makes a request or
needs the token.

The destinations here are made by hand: snapshot trees and manifests written as a night
writes them (`write_manifest` mirrors the manifest's format), so that each case shows
exactly the fault it is about."""

import fcntl
import hashlib
import json
import os
import shutil
import subprocess
import time

import harness
from harness import E2ETestCase

BACKUP_BIN = os.path.abspath(os.environ.get("FOLVANE_BACKUP_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "folvane-backup"))

OLD, MID, NEW = "2026-12-19T031500Z", "2026-12-20T031500Z", "2026-12-21T031500Z"


def json_string(s):
    """A JSON string as the manifest's writer gives it: quotes, backslashes, C0 and DEL
    escaped as \\u00XX, every other character as it is."""
    out = '"'
    for c in s:
        if c in '"\\':
            out += "\\" + c
        elif ord(c) < 0x20 or c == "\x7f":
            out += "\\u%04x" % ord(c)
        else:
            out += c
    return out + '"'


def write_manifest(path, entries, kind="full", nights=0):
    """`entries`: (id, path, bytes) by id; book 1, chapter 0 and fixed list fields."""
    lines = ["folvane-backup manifest 1", "kind " + kind, "nights-since-full %d" % nights]
    for pid, rel, content in entries:
        lines.append('{"id":%d,"book_id":1,"chapter_id":0,"path":%s,"updated_at":%s,'
                     '"revision_count":1,"size":%d,"mtime_ns":0,"sha256":"%s"}'
                     % (pid, json_string(rel), json_string("2026-12-20T10:00:00Z"),
                        len(content), hashlib.sha256(content).hexdigest()))
    lines.append("end %d" % len(entries))
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


class InspectCase(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.dest = os.path.join(self.tmp, "backup")
        os.makedirs(os.path.join(self.dest, "snapshots"))

    def snapshot(self, name, entries, manifest=True, link_from=None):
        """Snapshot `name` holding `entries` (id, path, bytes), with its manifest; files equal
        to those of snapshot `link_from` are hard links to them, as a night leaves them."""
        root = os.path.join(self.dest, "snapshots", name)
        os.mkdir(root)
        for _, rel, content in entries:
            full = os.path.join(root, rel)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            old = link_from and os.path.join(self.dest, "snapshots", link_from, rel)
            if old and os.path.isfile(old) and open(old, "rb").read() == content:
                os.link(old, full)
                continue
            with open(full, "wb") as f:
                f.write(content)
        if manifest:
            write_manifest(root + ".manifest", entries)
        return root

    def make_current(self, name):
        os.symlink("snapshots/" + name, os.path.join(self.dest, "current"))

    def backup(self, *args):
        """Runs folvane-backup with `args`: only the destination, no wiki and no token."""
        proc = subprocess.run(harness.tool_command(BACKUP_BIN) + list(args), cwd=self.tmp,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                              env=harness.TOOL_ENV)
        result = harness.Result(proc, self.tmp)
        harness.record_message(result.stderr)
        return result


PAGES = [(1, "b/one.md", b"one"), (2, "b/c/two.md", b"two"), (3, "b/three.html", b"<p>3</p>"),
         (4, "b/quote\"and\\back slash.md", b"odd name"), (5, "b/caf\u00e9.md", b"")]


class TestVerify(InspectCase):
    def test_a_matching_snapshot_and_one_without_manifest(self):
        self.snapshot(OLD, PAGES[:2], manifest=False)
        self.snapshot(NEW, PAGES, link_from=OLD)
        self.make_current(NEW)
        r = self.backup("--verify", "--dest", self.dest)
        self.assertEqual((r.status, r.stderr), (0, ""))
        self.assertEqual(r.stdout.splitlines(), [
            OLD + ": not verified: no manifest (made before manifests were kept)",
            NEW + ": verified: all 5 files match the manifest",
        ])
        # Named, a snapshot without a manifest is a failure: it cannot be vouched for.
        r = self.backup("--verify", "--snapshot", OLD, "--dest", self.dest)
        self.assertEqual(r.status, 1, r.stderr)
        self.assertEqual(r.stdout.splitlines(), [
            OLD + ": not verified: no manifest (made before manifests were kept)"])
        r = self.backup("--verify", "--snapshot=current", "--dest", self.dest)
        self.assertEqual((r.status, r.stdout.splitlines()),
                         (0, [NEW + ": verified: all 5 files match the manifest"]))

    def test_a_record_that_cannot_be_written(self):
        # The answer is about the snapshots: a record it cannot write is said, not a failure.
        self.snapshot(NEW, PAGES)
        os.mkdir(os.path.join(self.dest, "verify.json"))
        r = self.backup("--verify", "--dest", self.dest)
        self.assertEqual(r.status, 0)
        self.assertEqual(r.stdout.splitlines(), [NEW + ": verified: all 5 files match the manifest"])
        self.assertRegex(r.stderr, '^folvane-backup: write "%s/verify.json": [^\n]+\n$'
                         % self.dest)

    def test_flipped_byte_removed_and_added_files(self):
        self.snapshot(MID, PAGES)
        root = self.snapshot(NEW, PAGES, link_from=MID)
        self.make_current(NEW)
        # One byte flipped in a file both snapshots share (a hard link), the size unchanged.
        with open(os.path.join(root, "b/one.md"), "r+b") as f:
            f.seek(1)
            f.write(b"N")
        os.unlink(os.path.join(root, "b/c/two.md"))
        with open(os.path.join(root, "b/c/new.md"), "wb") as f:
            f.write(b"not from the wiki")
        os.symlink("/etc/passwd", os.path.join(root, "b/link.md"))
        # A page file replaced by a folder of the same name.
        os.unlink(os.path.join(root, "b/three.html"))
        os.mkdir(os.path.join(root, "b/three.html"))
        with open(os.path.join(root, "b/three.html/x"), "wb") as f:
            f.write(b"x")

        r = self.backup("--verify", "--dest", self.dest)
        self.assertEqual(r.status, 1, r.stderr)
        self.assertEqual(r.stderr, "")
        self.assertEqual(r.stdout.splitlines(), [
            'changed %s "b/one.md"' % MID,
            MID + ": FAILED: 1 changed, 0 missing, 0 extra, 0 unreadable of 5 files in the "
            "manifest",
            'extra %s "b/c/new.md"' % NEW,
            'missing %s "b/c/two.md"' % NEW,
            'extra %s "b/link.md"' % NEW,
            'changed %s "b/one.md"' % NEW,
            'missing %s "b/three.html"' % NEW,
            'extra %s "b/three.html/x"' % NEW,
            NEW + ": FAILED: 1 changed, 2 missing, 3 extra, 0 unreadable of 5 files in the "
            "manifest",
        ])
        r = self.backup("--verify", "--snapshot", MID, "--dest", self.dest)
        self.assertEqual(r.status, 1)
        self.assertEqual(r.stdout.splitlines()[0], 'changed %s "b/one.md"' % MID)

        # Restored, the snapshot matches again: nothing of the run before was kept.
        with open(os.path.join(root, "b/one.md"), "r+b") as f:
            f.write(b"one")
        r = self.backup("--verify", "--snapshot", MID, "--dest", self.dest)
        self.assertEqual((r.status, r.stdout.splitlines()),
                         (0, [MID + ": verified: all 5 files match the manifest"]))

    def test_a_tree_copied_out_of_a_snapshot(self):
        root = self.snapshot(NEW, PAGES)
        self.make_current(NEW)
        copy = os.path.join(self.tmp, "restored")
        shutil.copytree(root, copy)
        os.symlink(copy, os.path.join(self.tmp, "via-link"))
        r = self.backup("--verify", "--tree", "via-link", "--snapshot", "current",
                        "--dest", self.dest)
        self.assertEqual((r.status, r.stderr), (0, ""))
        self.assertEqual(r.stdout.splitlines(), [
            '"%s": verified: all 5 files match the manifest of %s' % (copy, NEW)])

        # The copy's faults, never the snapshot's: the snapshot itself is untouched.
        with open(os.path.join(copy, "b/one.md"), "wb") as f:
            f.write(b"One")
        os.unlink(os.path.join(copy, "b/c/two.md"))
        with open(os.path.join(copy, "b/extra.md"), "wb") as f:
            f.write(b"x")
        r = self.backup("--verify", "--tree", copy, "--snapshot", NEW, "--dest", self.dest)
        self.assertEqual((r.status, r.stderr), (1, ""))
        self.assertEqual(r.stdout.splitlines(), [
            'missing "%s" "b/c/two.md"' % copy,
            'extra "%s" "b/extra.md"' % copy,
            'changed "%s" "b/one.md"' % copy,
            '"%s": FAILED: 1 changed, 1 missing, 1 extra, 0 unreadable of 5 files in the '
            'manifest of %s' % (copy, NEW)])
        r = self.backup("--verify", "--snapshot", NEW, "--dest", self.dest)
        self.assertEqual((r.status, r.stdout.splitlines()),
                         (0, [NEW + ": verified: all 5 files match the manifest"]))

        for args, message in [
                (["--tree", copy], "--tree needs --snapshot NAME: the snapshot whose manifest "
                                   "the tree is checked against"),
                (["--tree", os.path.join(copy, "b/one.md"), "--snapshot", NEW],
                 '--tree: "%s/b/one.md" is not a directory' % copy),
                (["--tree", "/nonexistent", "--snapshot", NEW],
                 '--tree: "/nonexistent": No such file or directory')]:
            with self.subTest(args=args):
                r = self.backup(*(["--verify", "--dest", self.dest] + args))
                self.assertEqual((r.status, r.stdout), (2, ""))
                self.assertEqual(r.stderr, "folvane-backup: " + message + "\n")

    def test_a_forged_manifest_is_refused_and_nothing_outside_is_read(self):
        self.snapshot(NEW, PAGES[:1])
        with open(os.path.join(self.dest, "secret.md"), "wb") as f:
            f.write(b"one")
        write_manifest(os.path.join(self.dest, "snapshots", NEW + ".manifest"),
                       [(1, "b/one.md", b"one"), (2, "../../secret.md", b"one")])
        r = self.backup("--verify", "--dest", self.dest)
        self.assertEqual(r.status, 1, r.stderr)
        manifest = os.path.join(self.dest, "snapshots", NEW + ".manifest")
        self.assertEqual(r.stdout.splitlines(), [
            '%s: not verified: manifest %s, line 5: a path with a ".." part'
            % (NEW, json.dumps(manifest))])
        # A manifest it cannot use is a finding of the record, as a changed file is.
        with open(os.path.join(self.dest, "verify.json")) as f:
            record = json.load(f)
        self.assertEqual((record["status"], record["findings"], record["failed"]), (1, 1, [NEW]))

    def test_a_manifest_line_past_any_entry_costs_no_memory(self):
        # A path of 64 MiB: refused at the longest line an entry can have, not read whole.
        self.snapshot(NEW, PAGES[:1])
        manifest = os.path.join(self.dest, "snapshots", NEW + ".manifest")
        with open(manifest, "wb") as f:
            f.write(b"folvane-backup manifest 1\nkind full\nnights-since-full 0\n"
                    b'{"id":1,"book_id":1,"chapter_id":0,"path":"')
            for _ in range(64):
                f.write(b"p" * (1 << 20))
            f.write(b'"}\nend 1\n')
        r, peak = self.run_tool_peak("--verify", "--dest", self.dest, binary=BACKUP_BIN)
        self.assertEqual(r.status, 1, r.stderr)
        self.assertEqual(r.stdout.splitlines(), [
            "%s: not verified: manifest %s, line 4: longer than any line the writer gives"
            % (NEW, json.dumps(manifest))])
        if peak is not None:
            self.assertLess(peak, 32 << 20)

    def test_refusals_and_the_lock(self):
        self.snapshot(NEW, PAGES[:1])
        cases = [
            (["--verify", "--snapshot", "../../etc"],
             '--snapshot: not a snapshot\'s name (such as 2026-12-21T031500Z) or "current": '
             '"../../etc"'),
            (["--verify", "--snapshot", OLD],
             '--snapshot: no snapshot "%s" in "%s/snapshots"' % (OLD, self.dest)),
            (["--verify", "--changes"],
             "give only one of --verify, --changes, --list and --history"),
            (["--verify", "--from", NEW], "--from is only for --changes"),
            (["--snapshot", NEW], "--snapshot is only for --verify"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = self.backup(*(args + ["--dest", self.dest]))
                self.assertEqual((r.status, r.stdout), (2, ""))
                self.assertEqual(r.stderr, "folvane-backup: " + message + "\n")
        r = self.backup("--verify")
        self.assertEqual((r.status, r.stderr), (2, 'folvane-backup: missing setting "dest": give '
                                                   '--dest or "dest = ..." in the configuration '
                                                   'file\n'))
        # A night's settings in the configuration file are not needed and not checked.
        conf = os.path.join(self.tmp, "w.conf")
        with open(conf, "w") as f:
            f.write("dest = %s\nbase-url = https://w.example\ntoken-id = x\n"
                    "token-secret-file = /nonexistent\n" % self.dest)
        r = self.backup("--verify", "--config", conf)
        self.assertEqual((r.status, r.stderr), (0, ""))

        # While a night holds the lock, verify does not read a snapshot it may prune.
        lock = os.open(self.dest, os.O_RDONLY | os.O_DIRECTORY)  # a night locks the folder
        try:
            fcntl.flock(lock, fcntl.LOCK_EX)
            r = self.backup("--verify", "--dest", self.dest)
            self.assertEqual(r.status, 75)
            self.assertEqual(r.stderr, 'folvane-backup: a night is backing up into "%s" (it holds '
                                       'the lock on that folder); verify stops\n' % self.dest)
            fcntl.flock(lock, fcntl.LOCK_UN)
            fcntl.flock(lock, fcntl.LOCK_SH)  # another verify: shared
            r = self.backup("--verify", "--dest", self.dest)
            self.assertEqual(r.status, 0, r.stderr)
        finally:
            os.close(lock)


class TestChanges(InspectCase):
    BEFORE = [(1, "b/one.md", b"one"), (2, "b/two.md", b"two"), (3, "b/three.md", b"three"),
              (5, "b/five.md", b"five"), (6, "b/six.md", b"six")]
    AFTER = [(2, "b/two.md", b"two, edited"), (3, "c/three.md", b"three"),
             (4, "b/four.md", b"four"), (5, "b/five.md", b"five"), (6, "b/six.html", b"<p>six")]

    def setUp(self):
        super().setUp()
        self.snapshot(OLD, self.BEFORE[:1])
        self.snapshot(MID, self.BEFORE)
        self.snapshot(NEW, self.AFTER)
        self.make_current(NEW)

    def test_lines_and_summary(self):
        want = [
            'removed 1 "b/one.md"',
            'changed 2 "b/two.md"',
            'moved 3 "b/three.md" -> "c/three.md"',
            'added 4 "b/four.md"',
            'moved 6 "b/six.md" -> "b/six.html"',
            "5 pages differ from %s to %s: 1 added, 1 changed, 2 moved, 1 removed" % (MID, NEW),
        ]
        for args in (["--changes"], ["--changes", "--to=current"],
                     ["--changes", "--from", MID, "--to", NEW], ["--changes", "--to", NEW]):
            with self.subTest(args=args):
                r = self.backup(*(args + ["--dest", self.dest]))
                self.assertEqual((r.status, r.stderr), (0, ""))
                self.assertEqual(r.stdout.splitlines(), want)
        r = self.backup("--changes", "--from", OLD, "--to", MID, "--dest", self.dest)
        self.assertEqual(r.stdout.splitlines(), [
            'added 2 "b/two.md"', 'added 3 "b/three.md"', 'added 5 "b/five.md"',
            'added 6 "b/six.md"',
            "4 pages differ from %s to %s: 4 added, 0 changed, 0 moved, 0 removed" % (OLD, MID)])
        r = self.backup("--changes", "--from", NEW, "--to", NEW, "--dest", self.dest)
        self.assertEqual(r.stdout.splitlines(), [
            "0 pages differ from %s to %s: 0 added, 0 changed, 0 moved, 0 removed" % (NEW, NEW)])

    def test_json(self):
        r = self.backup("--changes", "--json", "--dest", self.dest)
        self.assertEqual((r.status, r.stderr), (0, ""))
        self.assertEqual([json.loads(line) for line in r.stdout.splitlines()], [
            {"change": "removed", "id": 1, "path": "b/one.md"},
            {"change": "changed", "id": 2, "path": "b/two.md"},
            {"change": "moved", "id": 3, "old_path": "b/three.md", "path": "c/three.md"},
            {"change": "added", "id": 4, "path": "b/four.md"},
            {"change": "moved", "id": 6, "old_path": "b/six.md", "path": "b/six.html"},
            {"from": MID, "to": NEW, "added": 1, "changed": 1, "moved": 2, "removed": 1},
        ])

    def test_the_default_pair_goes_by_promotion_order(self):
        # A night under a clock a year ahead was promoted before NEW: its name sorts last, but
        # it is the snapshot before NEW, and MID, which the history does not name, is older.
        ahead = "2027-12-20T031500Z"
        self.snapshot(ahead, self.BEFORE[1:2])
        with open(os.path.join(self.dest, "history"), "w") as f:
            f.write("promoted %s 1829272500 1\npromoted %s 1797822900 5\n" % (ahead, NEW))
        r = self.backup("--changes", "--dest", self.dest)
        self.assertEqual((r.status, r.stderr), (0, ""))
        self.assertEqual(r.stdout.splitlines()[-1], "5 pages differ from %s to %s: 4 added, "
                         "1 changed, 0 moved, 0 removed" % (ahead, NEW))

    def test_what_cannot_be_compared(self):
        os.unlink(os.path.join(self.dest, "snapshots", MID + ".manifest"))
        cases = [
            (["--from", OLD, "--to", OLD], 0, None),  # fine: both have one
            ([], 1, "snapshot %s has no manifest (made before manifests were kept)" % MID),
            (["--to", OLD], 1, "no snapshot before %s to compare it with" % OLD),
            (["--from", "2026-12-01T000000Z"], 2,
             '--from: no snapshot "2026-12-01T000000Z" in "%s/snapshots"' % self.dest),
            (["--to", "2026-12-01T000000Z-2"], 2,
             '--to: no snapshot "2026-12-01T000000Z-2" in "%s/snapshots"' % self.dest),
            (["--from", "current/../x"], 2,
             '--from: not a snapshot\'s name (such as 2026-12-21T031500Z) or "current": '
             '"current/../x"'),
            (["--json", "--verify"], 2,
             "give only one of --verify, --changes, --list and --history"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                r = self.backup(*(["--changes"] + args + ["--dest", self.dest]))
                if message is None:
                    self.assertEqual((r.status, r.stderr), (0, ""))
                    continue
                self.assertEqual((r.status, r.stdout), (status, ""))
                self.assertEqual(r.stderr, "folvane-backup: " + message + "\n")
        os.unlink(os.path.join(self.dest, "current"))
        r = self.backup("--changes", "--dest", self.dest)
        self.assertEqual((r.status, r.stderr),
                         (1, 'folvane-backup: no current snapshot in "%s"\n' % self.dest))


class TestAfterRealNights(InspectCase):
    """The manifests that nights write, verified and compared: two nights of a wiki in which
    every kind of change happens once."""

    def night(self, wiki, *extra):
        server = self.serve(wiki)
        secret = os.path.join(self.tmp, "secret")
        if not os.path.exists(secret):
            harness.write_secret_file(secret)
        r = self.backup("--base-url", server.url, "--token-id", harness.ID,
                        "--token-secret-file", secret, "--dest", self.dest, "--quiet", *extra)
        self.assertEqual(r.status, 0, r.stderr)
        return os.readlink(os.path.join(self.dest, "current"))[len("snapshots/"):]

    def test_changes_and_verify_of_two_nights(self):
        from harness import Wiki, book, chapter, page
        md = lambda i, v: "page %d, version %d\n" % (i, v)  # noqa: E731
        first = Wiki(books=[book(1, "b"), book(2, "other")],
                     chapters=[chapter(5, 1, "c"), chapter(6, 1, "d")],
                     pages=[page(10, 1, "same", markdown=md(10, 1)),
                            page(11, 1, "edited", chapter_id=5, markdown=md(11, 1)),
                            page(12, 1, "renamed", markdown=md(12, 1)),
                            page(13, 1, "to-other-chapter", chapter_id=5, markdown=md(13, 1)),
                            page(14, 1, "to-other-book", markdown=md(14, 1)),
                            page(15, 1, "deleted", markdown=md(15, 1)),
                            page(16, 1, "becomes-html", markdown=md(16, 1), html="<p>16</p>"),
                            page(17, 1, "in-renamed-chapter", chapter_id=6, markdown=md(17, 1))])
        old = self.night(first)
        touched = dict(updated_at="2026-12-21T10:00:00Z", revision_count=2)
        second = Wiki(books=[book(1, "b"), book(2, "other")],
                      chapters=[chapter(5, 1, "c"), chapter(6, 1, "d-renamed")],
                      pages=[page(10, 1, "same", markdown=md(10, 1)),
                             page(11, 1, "edited", chapter_id=5, markdown=md(11, 2), **touched),
                             page(12, 1, "new-name", markdown=md(12, 1), **touched),
                             page(13, 1, "to-other-chapter", chapter_id=6, markdown=md(13, 1),
                                  **touched),
                             page(14, 2, "to-other-book", markdown=md(14, 1), **touched),
                             page(16, 1, "becomes-html", html="<p>16</p>", **touched),
                             page(17, 1, "in-renamed-chapter", chapter_id=6, markdown=md(17, 1)),
                             page(18, 1, "added", markdown=md(18, 1))])
        time.sleep(1.1)  # a snapshot's name is its second
        new = self.night(second)
        self.assertNotEqual(old, new)

        r = self.backup("--changes", "--dest", self.dest)
        self.assertEqual((r.status, r.stderr), (0, ""))
        self.assertEqual(r.stdout.splitlines(), [
            'changed 11 "b/c/edited.md" titled "Page 11"',
            'moved 12 "b/renamed.md" -> "b/new-name.md" titled "Page 12"',
            'moved 13 "b/c/to-other-chapter.md" -> "b/d-renamed/to-other-chapter.md" titled '
            '"Page 13"',
            'moved 14 "b/to-other-book.md" -> "other/to-other-book.md" titled "Page 14"',
            'removed 15 "b/deleted.md" titled "Page 15"',
            'moved 16 "b/becomes-html.md" -> "b/becomes-html.html" titled "Page 16"',
            'moved 17 "b/d/in-renamed-chapter.md" -> "b/d-renamed/in-renamed-chapter.md" titled '
            '"Page 17"',
            'added 18 "b/added.md" titled "Page 18"',
            "8 pages differ from %s to %s: 1 added, 1 changed, 5 moved, 1 removed" % (old, new),
        ])
        r = self.backup("--verify", "--dest", self.dest)
        self.assertEqual((r.status, r.stderr), (0, ""))
        self.assertEqual(r.stdout.splitlines(), [
            old + ": verified: all 8 files match the manifest",
            new + ": verified: all 8 files match the manifest"])

    def metrics(self):
        """{name: value} of the metrics file; every sample labelled with the destination."""
        label = '{dest="%s"}' % self.dest
        with open(self.metrics_file) as f:
            samples = [l.rsplit(" ", 1) for l in f.read().splitlines() if not l.startswith("#")]
        self.assertTrue(all(name.endswith(label) for name, _ in samples), samples)
        return {name[:-len(label)]: float(value) for name, value in samples}

    def verify_record(self):
        with open(os.path.join(self.dest, "verify.json")) as f:
            return json.load(f)

    def test_verify_and_current_metrics(self):
        from harness import Wiki, book, page
        self.metrics_file = os.path.join(self.tmp, "wiki.prom")
        pages = [page(10 + i, 1, "p%d" % i, markdown="x" * (i + 1)) for i in range(3)]
        self.night(Wiki(books=[book(1, "b")], pages=pages), "--metrics-file", self.metrics_file)
        time.sleep(1.1)
        # A quiet incremental night: nothing written, current's size all the same.
        self.night(Wiki(books=[book(1, "b")], pages=pages), "--metrics-file", self.metrics_file,
                   "--refresh-every", "0")
        night = self.metrics()
        self.assertEqual({k: night[k] for k in (
            "folvane_backup_last_run_pages", "folvane_backup_current_pages",
            "folvane_backup_current_files", "folvane_backup_current_bytes",
            "folvane_backup_snapshots", "folvane_backup_snapshots_pinned")},
            {"folvane_backup_last_run_pages": 0, "folvane_backup_current_pages": 3,
             "folvane_backup_current_files": 3, "folvane_backup_current_bytes": 1 + 2 + 3,
             "folvane_backup_snapshots": 2, "folvane_backup_snapshots_pinned": 0})
        self.assertNotIn("folvane_backup_verify_last_findings", night)

        # Verify adds its lines and keeps the night's; its record is its own file.
        with open(os.path.join(self.dest, "status.json")) as f:
            status = f.read()
        r = self.backup("--verify", "--dest", self.dest, "--metrics-file", self.metrics_file)
        self.assertEqual((r.status, r.stderr), (0, ""))
        after = self.metrics()
        self.assertEqual(after["folvane_backup_verify_last_findings"], 0)
        self.assertEqual(after["folvane_backup_verify_last_status"], 0)
        self.assertAlmostEqual(after["folvane_backup_verify_last_timestamp_seconds"], time.time(),
                               delta=30)
        self.assertEqual({k: v for k, v in after.items() if "verify" not in k}, night)
        record = self.verify_record()
        self.assertEqual((record["status"], record["snapshots"], record["findings"],
                          record["failed"]), (0, 2, 0, []))
        with open(os.path.join(self.dest, "status.json")) as f:
            self.assertEqual(f.read(), status)

        # A byte flipped in a file both snapshots share: a finding in each.
        current = os.readlink(os.path.join(self.dest, "current"))
        with open(os.path.join(self.dest, current, "b", "p1.md"), "r+b") as f:
            f.write(b"y")
        r = self.backup("--verify", "--dest", self.dest, "--metrics-file", self.metrics_file)
        self.assertEqual(r.status, 1)
        self.assertEqual((self.metrics()["folvane_backup_verify_last_findings"],
                          self.metrics()["folvane_backup_verify_last_status"]), (2, 1))
        self.assertEqual(len(self.verify_record()["failed"]), 2)

        # The next night replaces its own lines and keeps verify's.
        time.sleep(1.1)
        self.night(Wiki(books=[book(1, "b")], pages=pages), "--metrics-file", self.metrics_file)
        later = self.metrics()
        self.assertEqual(later["folvane_backup_verify_last_findings"], 2)
        self.assertEqual(later["folvane_backup_current_pages"], 3)
        with open(self.metrics_file) as f:
            text = f.read()
        self.assertEqual(text.count("# TYPE folvane_backup_current_pages gauge\n"), 1)
        self.assertEqual(text.count("# TYPE folvane_backup_verify_last_findings gauge\n"), 1)
