"""Nights of folvane-backup over seeded random histories of a wiki, each compared with a real
folvane-export of the same state (full_export.py); and that comparison's own check.

Each night of a history (random_wiki.py) runs against the scripted wiki while a full export
of the same state runs beside it, against a second server of that wiki. The night must give
the export's tree, file for file and mode for mode, or refuse where the export aborts, leaving
`current` as it was; it asks for the lists and then only pages listed, each once, and on a
night that fetches every page (now and then, and always after changes behind the list
records, whose number it must then report) all of them but those carried over from a night
cut short. At the end, --verify finds every snapshot kept as its manifest says.

Run by hand for longer runs: `python3 test_random_nights.py --seeds 1-100 --nights 12
--jobs 8` (from tests/e2e, the binaries built in build/) prints each failing seed with the
changes that led to it, and the counts of the run; `--big` makes each page list longer
than one batch.
"""

import argparse
import collections
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import threading
import unittest

import full_export
import harness
import random_wiki
from harness import ID, SECRET, E2ETestCase, Wiki, book, chapter, page

BACKUP_BIN = os.path.abspath(os.environ.get("FOLVANE_BACKUP_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "folvane-backup"))

# Seeds that CI runs, NIGHTS nights each: a short run that passes today.
CI_SEEDS = [3, 7, 10, 13]
NIGHTS = 10
FULL_SHARE = 0.12  # of the nights that fetch every page although nothing asks for it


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


class Sequence:
    """One seed's nights, run in `test` (an E2ETestCase whose setUp has run)."""

    def __init__(self, test, seed, nights, big=False):
        self.test, self.seed, self.nights = test, seed, nights
        self.history = random_wiki.History(seed, big=big)
        self.log = []  # what each night changed, for the message of a failure
        self.counts = collections.Counter()
        self.base_files = {}  # History.files() at the last night promoted
        self.dest = os.path.join(test.tmp, "dest")
        os.mkdir(self.dest)
        self.secret = harness.write_secret_file(os.path.join(test.tmp, "secret"))

    def fail(self, night, what):
        story = "\n".join("  night %d: %s" % (n, "; ".join(c) or "no change")
                           for n, c in enumerate(self.log, 1))
        return "seed %d, night %d: %s\n%s" % (self.seed, night, what, story)

    def start_night(self, url, full):
        args = ["--base-url", url, "--token-id", ID, "--token-secret-file", self.secret,
                "--dest", self.dest, "--min-share", "0"] + (["--full"] if full else [])
        return subprocess.Popen(harness.tool_command(BACKUP_BIN) + args, cwd=self.test.tmp,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=harness.TOOL_ENV)

    def current(self):
        link = os.path.join(self.dest, "current")
        return os.readlink(link) if os.path.lexists(link) else None

    def run(self):
        for night in range(1, self.nights + 1):
            self.night(night)
        verify = subprocess.run(harness.tool_command(BACKUP_BIN) + ["--dest", self.dest, "--verify"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=harness.TOOL_ENV)
        self.test.assertEqual(verify.returncode, 0, self.fail(
            self.nights, "--verify: " + (verify.stdout + verify.stderr).decode("utf-8", "replace")))
        for kind, n in self.history.made.items():
            self.counts["change: " + kind] += n
        return self.counts

    def night(self, night):
        """The night's changes, the night and a full export of the same state, judged."""
        full = bool(self.history.silent) or night > 1 and self.history.rng.random() < FULL_SHARE
        self.log.append(self.history.step(full) if night > 1 else ["the first state"])
        wiki = self.history.wiki()
        night_server, export_server = self.test.serve(wiki), self.test.serve(wiki)
        before = self.current()
        result, export = self.run_beside(night_server.url, export_server, full)
        try:
            self.judge(result, export, before, night_server, full)
        except AssertionError as e:
            said = "the night's output:\n%s%s" % (result.stdout[-3000:], result.stderr[-3000:])
            raise AssertionError(self.fail(night, "%s\n%s" % (e, said))) from None

    def run_beside(self, url, export_server, full):
        """The night against `url` and the export against `export_server`, at once: both are
        mostly pauses."""
        proc = self.start_night(url, full)
        out = {}
        reader = threading.Thread(target=lambda: out.update(zip(
            ("stdout", "stderr"), proc.communicate(timeout=600))))
        reader.start()
        export = full_export.run(self.test, export_server)
        reader.join()
        result = harness.Result(subprocess.CompletedProcess(
            proc.args, proc.returncode, out["stdout"], out["stderr"]), self.test.tmp)
        harness.record_message(result.stderr)
        self.test.assertNotIn(SECRET, result.stdout + result.stderr)
        return result, export

    def judge(self, result, export, before, server, full):
        full_export.check_night(self.test, export, result.status, self.dest, before)
        if export.aborted:
            self.test.assertIn(result.status, (1, 3), "a refusal, not a crash")
            self.counts["nights refused"] += 1
            return
        with open(os.path.join(self.dest, "status.json")) as f:
            status = json.load(f)
        self.check_requests(server, status["kind"] == "full", status.get("pages_carried", 0))
        files = self.history.files()
        if status["kind"] == "full":
            expected = self.silent_changes(self.base_files, files)
            if expected is not None:
                self.test.assertEqual(status["silent_changes"], expected,
                                      "changes behind an unchanged record")
                self.counts["silent changes counted"] += expected
        else:
            self.test.assertFalse(full, "an incremental night after --full")
        self.history.promoted(status["kind"] == "full")
        self.base_files = files
        self.counts["nights"] += 1
        self.counts[status["kind"] + " nights"] += 1
        self.counts["pages fetched"] += status["pages_fetched"]
        self.counts["pages linked"] += status["pages_linked"]

    def check_requests(self, server, full, carried):
        """The lists, batch after batch, then listed pages only, each once (on a night that
        fetches every page, all of them but those `carried` over from a night cut short)."""
        paths = [r.path for r in server.requests]
        pages = [p for p in paths if p.startswith("/api/pages/")]
        lists = [(r.path, r.params()) for r in server.requests[:len(paths) - len(pages)]]
        expected = []
        for path, records in (("/api/books", server.handler.books),
                              ("/api/chapters", server.handler.chapters),
                              ("/api/pages", server.handler.pages)):
            expected += [(path, {"count": "200", "offset": str(offset)})
                         for offset in range(0, len(records) + 1, random_wiki.BATCH)]
        self.test.assertEqual(lists, expected)
        self.test.assertEqual(paths[len(lists):], pages, "a list asked for among the pages")
        listed = {r["id"] for r in server.handler.pages}
        fetched = [int(p.rsplit("/", 1)[1]) for p in pages]
        self.test.assertEqual(len(fetched), len(set(fetched)), "a page fetched twice")
        self.test.assertLessEqual(set(fetched), listed, "a page fetched that is not listed")
        if full:
            self.test.assertEqual(len(fetched) + carried, len(listed))

    def silent_changes(self, before, now):
        """How many pages changed behind their records: their files' names or bytes differ
        from the night built on. None where pages share a file, as then whose bytes a file
        holds is the later page's, and where one of them may be fetched on every night."""
        places = [place for place, _, _ in now.values()]
        if len(places) != len(set(os.path.normpath(p) for p in places)):
            return None
        changed = [id for id in self.history.silent
                   if id in before and id in now and before[id][1:] != now[id][1:]]
        # Whether a page without a time or at a path not in clean form would have been
        # linked is the plan's to say.
        if not all(self.history.linkable(id) for id in changed):
            return None
        return len(changed)


class TestRandomNights(E2ETestCase):
    """A few seeds of a short run: each a test, so that CTest runs them side by side."""

    def run_seed(self, seed):
        Sequence(self, seed, NIGHTS).run()

    def test_seed_1(self):
        self.run_seed(CI_SEEDS[0])

    def test_seed_2(self):
        self.run_seed(CI_SEEDS[1])

    def test_seed_3(self):
        self.run_seed(CI_SEEDS[2])

    def test_seed_4(self):
        self.run_seed(CI_SEEDS[3])


def _one_seed(seed, nights, big):
    """Runs one seed in a test case of its own; (seed, counts, failure text or None)."""
    case = TestRandomNights("run_seed")
    case.setUp()
    try:
        return seed, Sequence(case, seed, nights, big).run(), None
    except AssertionError as e:
        return seed, None, str(e)
    except Exception as e:  # a fault of the test itself: shown like a failure
        return seed, None, "seed %d: %r" % (seed, e)
    finally:
        case.doCleanups()


def main():
    parser = argparse.ArgumentParser(description="Long runs of random nights, by hand.")
    parser.add_argument("--seeds", default="1-20", help="FIRST-LAST")
    parser.add_argument("--nights", type=int, default=12)
    parser.add_argument("--jobs", type=int, default=8)
    parser.add_argument("--big", action="store_true")
    a = parser.parse_args()
    first, _, last = a.seeds.partition("-")
    seeds = range(int(first), int(last or first) + 1)
    total, failed = collections.Counter(), []
    with concurrent.futures.ProcessPoolExecutor(a.jobs) as pool:
        for seed, counts, failure in pool.map(_one_seed, seeds, [a.nights] * len(seeds),
                                              [a.big] * len(seeds)):
            if failure:
                failed.append(seed)
                print("FAIL " + failure + "\n", flush=True)
            else:
                total.update(counts)
                print("ok   seed %d: %d nights" % (seed, counts["nights"] + counts["nights refused"]),
                      flush=True)
    print("\n%d seeds, %d failed: %s" % (len(seeds), len(failed), failed))
    for key, n in sorted(total.items()):
        print("  %s: %d" % (key, n))
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1].startswith("--") and sys.argv[1] != "--help" or \
            "--seeds" in sys.argv:
        sys.exit(main())
    unittest.main()
