"""Incremental nights of folvane-backup against the scripted wiki.

One table: each case is a change to the wiki (or to the destination) between a first, full
night and a second one, the pages that second night must fetch, and what its status must
say. After the second night, the new snapshot must be, byte for byte and mode for mode, the
tree that a full folvane-export of the same wiki writes; the server must have received the
three lists and exactly the pages expected; every page not fetched must be a hard link to
its file in the first snapshot; and the new manifest must describe the tree as it is. Each
case is one test method, so that CTest runs them in parallel (most of their time is the
export's own pauses)."""

import hashlib
import json
import os
import shutil
import signal
import stat
import subprocess
import time
import unittest

import full_export
import harness
from harness import ID, SECRET, E2ETestCase, Wiki, book, chapter, json_answer, page

BACKUP_BIN = os.path.abspath(os.environ.get("FOLVANE_BACKUP_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "folvane-backup"))

EDITED = "2024-02-03T04:05:06Z"  # the "updated_at" of a page edited after the first night
LISTS = ["/api/books", "/api/chapters", "/api/pages"]


def base_wiki():
    """guide/intro.md, guide/setup/install.md, guide/setup/config.html, notes/ideas/draft.md
    and notes/todo.md."""
    return Wiki(books=[book(1, "guide"), book(2, "notes")],
                chapters=[chapter(5, 1, "setup"), chapter(6, 2, "ideas")],
                pages=[page(10, 1, "intro", markdown="# Intro"),
                       page(11, 1, "install", chapter_id=5, markdown="Run make."),
                       page(12, 1, "config", chapter_id=5, html="<p>Edit the file.</p>"),
                       page(13, 2, "draft", chapter_id=6, markdown="Half an idea"),
                       page(14, 2, "todo", markdown="- sleep")])


def pages_by_id(wiki):
    return {p["id"]: p for p in wiki.pages}


# ---- The changes between the two nights: each takes the test and the wiki ----------------

def edit(test, wiki):
    pages_by_id(wiki)[11].update(markdown="Run make install.", updated_at=EDITED)


def rename_page(test, wiki):
    pages_by_id(wiki)[10]["slug"] = "introduction"


def move_pages(test, wiki):
    pages_by_id(wiki)[11].update(book_id=2, chapter_id=6)  # another chapter, another book
    pages_by_id(wiki)[14].update(book_id=1)                # another book, no chapter


def rename_folders(test, wiki):
    wiki.books[1]["slug"] = "notebook"
    wiki.chapters[0]["slug"] = "installation"


def delete_page(test, wiki):
    wiki.pages = [p for p in wiki.pages if p["id"] != 13]


def add_page(test, wiki):
    wiki.pages.append(page(15, 2, "later", chapter_id=6, markdown="Added"))


def empty_markdown(test, wiki):
    pages_by_id(wiki)[11].update(markdown="", html="<p>Run make.</p>", updated_at=EDITED)


def edited_then_deleted(test, wiki):
    """The one page to fetch is gone when its turn comes: skipped, as the export skips it,
    and not too many for a night that fetches one page of five."""
    pages_by_id(wiki)[11].update(markdown="Run make install.", updated_at=EDITED)
    wiki.page_answers[11] = harness.json_answer(
        {"error": {"code": 404, "message": "Page not found"}}, status=404)


def new_revision(test, wiki):
    pages_by_id(wiki)[12].update(html="<p>Edit the other file.</p>", revision_count=2)


def alter_file(test, wiki):
    """The first snapshot's copy of a page is changed on disk, keeping its size."""
    path = os.path.join(test.dest, "current", "guide", "setup", "install.md")
    with open(path, "r+b") as f:
        f.write(b"Ran")


def drop_manifest(test, wiki):
    os.unlink(test.manifest_path(test.current_name()))


def damage_manifest(test, wiki):
    """One entry of the manifest is written otherwise by hand: the manifest is refused as a
    whole."""
    path = test.manifest_path(test.current_name())
    text = harness.read_manifest(path)
    with open(path, "w") as f:  # plain, as earlier versions wrote it: read all the same
        f.write(text.replace('"size":', '"size": ', 1))


def rewrite_manifest(test, change):
    """Rewrites the entries of current's manifest by hand, in the form its writer gives:
    `change` takes {id: entry} and changes it in place."""
    path = test.manifest_path(test.current_name())
    lines = harness.read_manifest(path).splitlines()
    entries = {e["id"]: e for e in map(json.loads, lines[3:-1])}
    change(entries)
    lines[3:-1] = [json.dumps(e, separators=(",", ":")) for e in entries.values()]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def no_time(test, wiki):
    """Page 14's list record carries no time ("updated_at" null, no "revision_count") on
    a night, and on the next its content changes: only its fetch can tell."""
    del pages_by_id(wiki)[14]["revision_count"]
    pages_by_id(wiki)[14]["updated_at"] = None
    test.run_backup(test.server.url)
    pages_by_id(wiki)[14]["markdown"] = "- sleep more"


def swap_entries(test, wiki):
    """Two pages of one slug and one size in two books; their entries' paths and
    modification times swapped by hand: each entry now names the other page's file."""
    wiki.pages.append(page(15, 2, "intro", markdown="# Other"))  # as long as page 10's
    test.run_backup(test.server.url)

    def swap(entries):
        for key in ("path", "mtime_ns"):
            entries[10][key], entries[15][key] = entries[15][key], entries[10][key]
    rewrite_manifest(test, swap)


def forge_hash(test, wiki):
    """One entry's hash written by hand: the file no longer is what the entry says."""
    def forge(entries):
        entries[13]["sha256"] = hashlib.sha256(b"forged").hexdigest()
    rewrite_manifest(test, forge)


def folder_linked_outside(test, wiki):
    """A folder of the snapshot built on replaced by a link to a copy outside the
    destination, its files' times kept: nothing may be linked from there."""
    folder = os.path.join(test.dest, "current", "guide", "setup")
    outside = os.path.join(test.tmp, "outside-setup")
    shutil.copytree(folder, outside)  # copies the modes and times too
    shutil.rmtree(folder)
    os.symlink(outside, folder)
    test.outside = outside


def silent_change(test, wiki):
    """Content changed by other means than the wiki's editor: the list record stays."""
    pages_by_id(wiki)[13]["markdown"] = "A whole idea"


def full_every_two(test, wiki):
    """Every second night fetches every page: the first night was full, one incremental
    night follows it here, and the night after that is full again."""
    with open(test.config, "w") as f:
        f.write("# every other night fetches every page\nfull-every = 2\n")
    night = test.run_backup(test.server.url, "--config", test.config, "--refresh-every", "0")
    test.assertIn("; incremental night, 0 pages fetched, 5 linked", night.stdout)


def alter_file_keeping_its_time(test, wiki):
    """As alter_file, with the file's modification time put back: only its bytes (and the
    change time no one can put back) tell."""
    path = os.path.join(test.dest, "current", "guide", "setup", "install.md")
    st = os.stat(path)
    alter_file(test, wiki)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))


def during_the_lists(change):
    """`change` made while the night lists the pages, once the night has checked the files
    of the snapshot built on (which it begins at its start, while the lists are collected):
    the books' answer comes after 3 s, the pages' list request makes the change. Once: the
    export that the snapshot is compared with lists them again."""
    def changed(test, wiki):
        done = []

        def books(offset, count):
            if not done:
                time.sleep(3)
            return wiki.books[offset:offset + count]

        def pages(offset, count):
            if not done:
                change(test, wiki)
                done.append(True)
            return [{k: v for k, v in p.items() if k not in Wiki.LIST_FIELDS}
                    for p in wiki.pages][offset:offset + count]
        wiki.lists.update(books=books, pages=pages)
    return changed


altered_during_the_lists = during_the_lists(alter_file_keeping_its_time)
forged_during_the_lists = during_the_lists(forge_hash)

ALL = [10, 11, 12, 13, 14]

# The pages a change leaves whose file in the snapshot built on no longer matches its entry.
DAMAGED = {alter_file: 1, swap_entries: 2, forge_hash: 1, folder_linked_outside: 2,
           altered_during_the_lists: 1}


def damaged_warning(n):
    """The warning of a night that found `n` files of the snapshot built on damaged."""
    return ("folvane-backup: %d page files of snapshot {base} no longer matched their manifest "
            "and were fetched again (changed on disk since their night); --verify checks every "
            "snapshot\n" % n)


# name: (change, pages the second night fetches, its kind, extra arguments, silent changes,
# the warnings' kinds, standard error: the warnings' messages, which --quiet leaves alone)
CASES = {
    "no change": (None, [], "incremental", [], 0),
    "one page edited": (edit, [11], "incremental", [], 0),
    "page renamed": (rename_page, [10], "incremental", [], 0),
    "pages moved to another chapter and book": (move_pages, [11, 14], "incremental", [], 0),
    "book and chapter slugs renamed": (rename_folders, [], "incremental", [], 0),
    "page deleted": (delete_page, [], "incremental", [], 0),
    "page added": (add_page, [15], "incremental", [], 0),
    "markdown becomes empty": (empty_markdown, [11], "incremental", [], 0),
    "edited page deleted during the night": (edited_then_deleted, [11], "incremental", [], 0),
    "revision count alone changed": (new_revision, [12], "incremental", [], 0),
    "file altered in the snapshot built on": (alter_file, [11], "incremental", ["--quiet"], 0,
                                              ["damaged"], damaged_warning(1)),
    "record without a time": (
        no_time, [14], "incremental", ["--quiet"], 0, ["pages-without-time"],
        "folvane-backup: 1 listed pages carry no updated_at in their list record, so no edit "
        "shows there: they are fetched every night\n"),
    "manifest entries swapped": (swap_entries, [10, 15], "incremental", ["--quiet"], 0,
                                 ["damaged"], damaged_warning(2)),
    "hash forged in the manifest": (forge_hash, [13], "incremental", ["--quiet"], 0,
                                    ["damaged"], damaged_warning(1)),
    # Found at the page's link, though its file was checked before the change.
    "file altered while the pages are listed": (altered_during_the_lists, [11], "incremental",
                                                ["--quiet"], 0, ["damaged"], damaged_warning(1)),
    # The manifest was read, and its files checked, before the change: the night stands on
    # that reading, and the new manifest, built on the changed one, still says what it holds.
    "hash forged while the pages are listed": (forged_during_the_lists, [], "incremental",
                                               ["--quiet"], 0),
    "folder linked outside the destination": (folder_linked_outside, [11, 12], "incremental",
                                              ["--quiet"], 0, ["damaged"], damaged_warning(2)),
    "snapshot without a manifest": (drop_manifest, ALL, "full", [], 0),
    "damaged manifest": (damage_manifest, ALL, "full", ["--quiet"], 0, ["manifest"],
                         'folvane-backup: manifest "{manifest}", line 4: an entry not in the form '
                         "the manifest's writer gives; this night fetches every page\n"),
    "full night finds a silent change": (
        silent_change, ALL, "full", ["--full", "--quiet"], 1, ["silent-changes"],
        "folvane-backup: 1 pages changed behind an unchanged list record, which incremental "
        "nights miss; consider --refresh-every 1\n"),
    "full every second night": (full_every_two, ALL, "full", ["--config", "{config}"], 0),
}


class BackupNights(E2ETestCase):
    """Nights of folvane-backup into one destination, and what to check after them."""

    def setUp(self):
        super().setUp()
        self.dest = os.path.join(self.tmp, "backup")
        os.mkdir(self.dest)
        self.secret_file = harness.write_secret_file(os.path.join(self.tmp, "token-secret"))
        self.metrics = os.path.join(self.tmp, "wiki.prom")
        self.config = os.path.join(self.tmp, "backup.conf")

    def command(self, url, *extra):
        args = [a.format(config=self.config) for a in extra]
        return harness.tool_command(BACKUP_BIN) + [
            "--base-url", url, "--token-id", ID, "--token-secret-file", self.secret_file,
            "--dest", self.dest, "--metrics-file", self.metrics] + args

    def run_backup(self, url, *extra, status=0, env=None):
        result = self.run_command(self.command(url, *extra), env)
        self.assertEqual(result.status, status, result.stdout + result.stderr)
        return result

    def run_command(self, cmd, env=None):
        """`cmd` run to its end; the secret must appear nowhere in what it printed."""
        proc = subprocess.run(cmd, cwd=self.tmp, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=120, env=env or harness.TOOL_ENV)
        result = harness.Result(proc, self.tmp)
        harness.record_message(result.stderr)
        self.assertNotIn(SECRET, result.stdout + result.stderr)
        return result

    def current_name(self):
        return os.readlink(os.path.join(self.dest, "current"))[len("snapshots/"):]

    def manifest_path(self, name):
        return os.path.join(self.dest, "snapshots", name + ".manifest")

    def manifest(self, name):
        """{id: entry} of the manifest beside snapshot `name`."""
        lines = harness.read_manifest(self.manifest_path(name)).splitlines()
        self.assertEqual(lines[0], "folvane-backup manifest 1")
        self.assertEqual(lines[-1], "end %d" % (len(lines) - 4))
        return lines[1], {e["id"]: e for e in map(json.loads, lines[3:-1])}

    def kept(self):
        """What the folders kept for the next night hold: {path: (id, inode, folder)} of the
        files their journals list (each line whole, a refresh's as any other), the newest
        folder's line of a page."""
        snapshots = os.path.join(self.dest, "snapshots")
        folders = sorted((n for n in os.listdir(snapshots)
                          if n.startswith(".unfinished-") and "." not in n[1:]), reverse=True)
        self.assertTrue(folders)
        files, ids = {}, set()
        for name in folders:
            with open(os.path.join(snapshots, name + ".journal")) as f:
                lines = f.read().split("\n")
            self.assertEqual(lines[0], "folvane-backup journal 2")
            for e in (json.loads(line.removeprefix("refresh ")) for line in lines[1:-1]):
                if e["id"] in ids:
                    continue
                ids.add(e["id"])
                ino = os.lstat(os.path.join(snapshots, name, e["path"])).st_ino
                files[e["path"]] = (e["id"], ino, name)
        return files

    def check_manifest_describes(self, name):
        """Each page file of snapshot `name` is in its manifest, with its size, modification
        time and hash, and nothing else is."""
        root = os.path.join(self.dest, "snapshots", name)
        _, entries = self.manifest(name)
        files = {p for p, c in self.tree(root).items() if not p.endswith("/")}
        self.assertEqual({e["path"] for e in entries.values()}, files)
        for e in entries.values():
            st = os.lstat(os.path.join(root, e["path"]))
            with open(os.path.join(root, e["path"]), "rb") as f:
                content = f.read()
            self.assertEqual((e["size"], e["mtime_ns"], e["sha256"]),
                             (st.st_size, st.st_mtime_ns, hashlib.sha256(content).hexdigest()),
                             e["path"])
            # Fetched when written, or later when a fetch found it the same.
            self.assertGreaterEqual(e["fetched_ns"], e["mtime_ns"], e["path"])



class TestIncrementalNights(BackupNights):
    def run_case(self, name):
        change, fetched, kind, extra, silent, warnings, stderr = (CASES[name] + ([], ""))[:7]
        wiki = base_wiki()
        server = self.serve(wiki)
        self.server = server
        first = self.run_backup(server.url)
        self.assertIn("; full night", first.stdout)
        if change:
            change(self, wiki)
        base = self.current_name()
        _, base_entries = self.manifest(base) if os.path.exists(self.manifest_path(base)) \
            else (None, {})
        start = len(server.requests)
        # The rolling refresh has its own tests: here only the change fetches a page.
        result = self.run_backup(server.url, "--refresh-every", "0", *extra)
        self.assertEqual(result.stderr, stderr.format(manifest=self.manifest_path(base), base=base))
        asked = server.requests[start:]

        # What the server received: the lists, then exactly the pages expected.
        self.assertEqual([r.path for r in asked[:3]], LISTS)
        self.assertEqual(sorted(int(r.path.rsplit("/", 1)[1]) for r in asked[3:]), fetched)
        # Each whole pause between an answer and the next request, whatever the night did
        # with the answer meanwhile (the links made within a page's pause among it): half a
        # second before a list request, a sixth of a second after a page.
        for before, after in zip(asked, asked[1:]):
            page_after_page = before.path.startswith("/api/pages/")
            if after.path.startswith("/api/pages/") and not page_after_page:
                continue  # the plan, with no pause
            self.assertGreaterEqual(after.time - before.answered, 1 / 6 if page_after_page else 0.5,
                                    (before.path, after.path))

        # The same tree as a full export of the same wiki.
        new = self.current_name()
        self.assertNotEqual(new, base)
        export = full_export.compare(self, server, os.path.realpath(
            os.path.join(self.dest, "current")), root_mode=False)
        self.assertFalse(export.aborted, export.message)

        # Each page not fetched is its file of the first snapshot, linked.
        new_kind, entries = self.manifest(new)
        self.assertEqual(new_kind, "kind " + kind)
        for id, e in entries.items():
            if id not in fetched:
                old = os.path.join(self.dest, "snapshots", base, base_entries[id]["path"])
                now = os.path.join(self.dest, "current", e["path"])
                self.assertEqual(os.lstat(now).st_ino, os.lstat(old).st_ino, e["path"])
        self.check_manifest_describes(new)

        # What the night says it did.
        with open(os.path.join(self.dest, "status.json")) as f:
            status = json.load(f)
        listed = len(wiki.pages)
        self.assertEqual({k: status[k] for k in ("kind", "pages", "pages_fetched", "pages_linked",
                                                 "requests", "silent_changes",
                                                 "pages_without_time", "pages_damaged")},
                         {"kind": kind, "pages": len(set(fetched) - set(wiki.page_answers)),
                          "pages_fetched": len(fetched),
                          "pages_linked": listed - len(fetched), "requests": 3 + len(fetched),
                          "silent_changes": silent,
                          "pages_without_time": sum(p.get("updated_at") is None
                                                    for p in wiki.pages),
                          "pages_damaged": DAMAGED.get(change, 0)})
        self.assertEqual([(w["kind"], "folvane-backup: %s\n" % w["message"])
                          for w in status["warnings"]],
                         list(zip(warnings, stderr.format(manifest=self.manifest_path(base),
                                                          base=base).splitlines(keepends=True))))
        label = '{dest="%s"}' % self.dest
        with open(self.metrics) as f:
            metrics = dict(line.rsplit(" ", 1) for line in f.read().splitlines()
                           if not line.startswith("#"))
        self.assertEqual([metrics["folvane_backup_last_run_" + k + label] for k in
                          ("full", "pages_fetched", "pages_linked", "requests", "silent_changes")],
                         [str(int(kind == "full")), str(len(fetched)), str(listed - len(fetched)),
                          str(3 + len(fetched)), str(silent)])
        self.assertEqual(metrics["folvane_backup_last_run_warnings" + label], str(len(warnings)))
        summary = result.stdout.splitlines()[-1]
        if kind == "incremental":
            self.assertIn("; incremental night, %d pages fetched, %d linked"
                          % (len(fetched), listed - len(fetched)), summary)
            # Under --quiet, as the damaged file's case runs, the warning alone tells of it.
            if "--quiet" not in extra:
                self.assertIn("\nLinked %d unchanged pages from snapshot %s, fetching %d\n"
                              % (listed - len(fetched), base, len(fetched)), result.stdout)
        else:
            self.assertIn("; full night", summary)
        self.assertEqual(summary.endswith(
            "; 1 pages changed behind an unchanged list record, which incremental nights miss"),
            silent == 1, summary)

    def test_no_change(self):
        self.run_case("no change")

    def test_one_page_edited(self):
        self.run_case("one page edited")

    def test_page_renamed(self):
        self.run_case("page renamed")

    def test_pages_moved_to_another_chapter_and_book(self):
        self.run_case("pages moved to another chapter and book")

    def test_book_and_chapter_slugs_renamed(self):
        self.run_case("book and chapter slugs renamed")

    def test_page_deleted(self):
        self.run_case("page deleted")

    def test_page_added(self):
        self.run_case("page added")

    def test_markdown_becomes_empty(self):
        self.run_case("markdown becomes empty")

    def test_edited_page_deleted_during_the_night(self):
        self.run_case("edited page deleted during the night")

    def test_revision_count_alone_changed(self):
        self.run_case("revision count alone changed")

    def test_file_altered_in_the_snapshot_built_on(self):
        self.run_case("file altered in the snapshot built on")

    def test_record_without_a_time(self):
        self.run_case("record without a time")

    def test_manifest_entries_swapped(self):
        self.run_case("manifest entries swapped")

    def test_hash_forged_in_the_manifest(self):
        self.run_case("hash forged in the manifest")

    def test_file_altered_while_the_pages_are_listed(self):
        self.run_case("file altered while the pages are listed")

    def test_hash_forged_while_the_pages_are_listed(self):
        self.run_case("hash forged while the pages are listed")

    def test_folder_linked_outside_the_destination(self):
        self.run_case("folder linked outside the destination")
        # Not one inode of the copy outside made it into the new snapshot.
        outside = {os.lstat(os.path.join(self.outside, n)).st_ino for n in os.listdir(self.outside)}
        inside = {os.lstat(os.path.join(root, n)).st_ino
                  for root, _, names in os.walk(os.path.join(self.dest, "current")) for n in names}
        self.assertFalse(outside & inside)

    def test_many_pages_checked_at_once(self):
        """Enough pages that their files are checked on several threads: each file whose
        entry was forged is still found and its page fetched, and every other one linked."""
        wiki = Wiki(books=[book(1, "guide"), book(2, "notes")],
                    chapters=[chapter(5, 1, "setup")],
                    pages=[page(i, 1 + i % 2, "p%d" % i, chapter_id=5 if i % 4 == 1 else 0,
                                markdown="page %d" % i) for i in range(1, 131)])
        server = self.serve(wiki)
        self.run_backup(server.url)
        base = self.current_name()
        damaged = [7, 70, 127]  # the first share of the checks, one in the middle, the last

        def forge(entries):
            for id in damaged:
                entries[id]["sha256"] = hashlib.sha256(b"forged").hexdigest()
        rewrite_manifest(self, forge)
        start = len(server.requests)
        night = self.run_backup(server.url, "--quiet", "--refresh-every", "0")
        self.assertEqual(night.stderr, damaged_warning(3).format(base=base))
        self.assertEqual(sorted(page_ids(server.requests[start:])), damaged)
        # The pages fetched hold the bytes they held: they too become links to the old files,
        # and the new manifest has their true hashes.
        _, entries = self.manifest(self.current_name())
        for e in entries.values():
            self.assertEqual(os.lstat(os.path.join(self.dest, "current", e["path"])).st_ino,
                             os.lstat(os.path.join(self.dest, "snapshots", base, e["path"])).st_ino)
        self.check_manifest_describes(self.current_name())
        with open(os.path.join(self.dest, "status.json")) as f:
            status = json.load(f)
        self.assertEqual((status["pages_linked"], status["linked"], status["pages_damaged"]),
                         (127, 130, 3))
        export = full_export.compare(self, server, os.path.realpath(
            os.path.join(self.dest, "current")), root_mode=False)
        self.assertFalse(export.aborted, export.message)

    def test_pages_fetched_again_keep_their_copies_only_when_byte_for_byte_the_same(self):
        # Every page fetched again (--refresh-every 1): those whose bytes are those of their
        # file in the snapshot built on get that file, linked, instead of a new copy; one
        # changed behind its record to other bytes of the same length, and one that moved to
        # a path of its own, get new files.
        wiki = wide_wiki(12)
        server = self.serve(wiki)
        self.run_backup(server.url)
        base = self.current_name()
        pages = pages_by_id(wiki)
        pages[103]["markdown"] = "page X"  # as long as "page 3"
        pages[105]["markdown"] = "page 5 and more"
        pages[100]["slug"] = "p0-moved"  # its record changes with it: fetched as changed
        start = len(server.requests)
        self.run_backup(server.url, "--quiet", "--refresh-every", "1")
        self.assertEqual(sorted(page_ids(server.requests[start:])), sorted(pages))
        _, entries = self.manifest(self.current_name())
        for id, e in entries.items():
            now = os.lstat(os.path.join(self.dest, "current", e["path"]))
            old = os.path.join(self.dest, "snapshots", base, e["path"])
            self.assertEqual(os.path.exists(old) and now.st_ino == os.lstat(old).st_ino,
                             id not in (100, 103, 105), e["path"])
        with open(os.path.join(self.dest, "status.json")) as f:
            status = json.load(f)
        self.assertEqual((status["pages_fetched"], status["pages_linked"], status["linked"],
                          status["silent_changes"]), (12, 0, 9, 2))
        self.check_manifest_describes(self.current_name())
        export = full_export.compare(self, server, os.path.realpath(
            os.path.join(self.dest, "current")), root_mode=False)
        self.assertFalse(export.aborted, export.message)

    def test_damaged_manifest(self):
        self.run_case("damaged manifest")

    def test_snapshot_without_a_manifest(self):
        self.run_case("snapshot without a manifest")

    def test_full_night_finds_a_silent_change(self):
        self.run_case("full night finds a silent change")

    def test_full_night_in_a_book_whose_slug_is_empty(self):
        """Such a book's chapters are folders at the top: a full night that finds each page
        as it was, bytes and name, counts no change behind its record, and the copies it
        fetched become links to the old files again."""
        wiki = Wiki(books=[book(1, "")], chapters=[chapter(5, 1, "setup")],
                    pages=[page(10, 1, "intro", chapter_id=5, markdown="# Intro"),
                           page(11, 1, "notes", chapter_id=5, html="<p>Notes</p>")])
        server = self.serve(wiki)
        self.run_backup(server.url)
        base = self.current_name()
        start = len(server.requests)
        night = self.run_backup(server.url, "--full", "--refresh-every", "0")
        self.assertEqual(night.stderr, "")
        self.assertEqual(sorted(page_ids(server.requests[start:])), [10, 11])
        with open(os.path.join(self.dest, "status.json")) as f:
            status = json.load(f)
        self.assertEqual((status["kind"], status["silent_changes"], status["warnings"]),
                         ("full", 0, []))
        for path in ("setup/intro.md", "setup/notes.html"):
            self.assertEqual(os.lstat(os.path.join(self.dest, "current", path)).st_ino,
                             os.lstat(os.path.join(self.dest, "snapshots", base, path)).st_ino)
        export = full_export.compare(self, server, os.path.realpath(
            os.path.join(self.dest, "current")), root_mode=False)
        self.assertFalse(export.aborted, export.message)

    def test_full_every_second_night(self):
        self.run_case("full every second night")



# ---- Nights cut short, and the nights that take them up ------------------------------------

def wide_wiki(n=30):
    """`n` pages in two books, a chapter among them: more than a few seconds of pauses."""
    return Wiki(books=[book(1, "guide"), book(2, "notes")], chapters=[chapter(5, 1, "setup")],
                pages=[page(100 + i, 1 + i % 2, "p%d" % i, chapter_id=5 if i % 5 == 0 else 0,
                            markdown="page %d" % i) for i in range(n)])


def page_ids(requests):
    return [int(r.path.rsplit("/", 1)[1]) for r in requests if r.path.startswith("/api/pages/")]


class TestManifestBases(BackupNights):
    def test_a_link_in_place_of_the_bases_folder(self):
        # A symbolic link put where the bases of the manifests are kept leads out of the
        # destination: nothing is linked into it or removed from it, and the night writes its
        # manifest whole instead, saying why.
        wiki = base_wiki()
        server = self.serve(wiki)
        self.run_backup(server.url)
        outside = os.path.join(self.tmp, "elsewhere")
        os.mkdir(outside)
        for name in ("notes.txt", "2020-01-01T000000Z.manifest"):
            with open(os.path.join(outside, name), "w") as f:
                f.write("not the program's\n")
        bases = os.path.join(self.dest, "snapshots", ".manifests")
        os.symlink(outside, bases)
        edit(self, wiki)
        start = len(server.requests)
        result = self.run_backup(server.url, "--refresh-every", "0")
        self.assertEqual(page_ids(server.requests[start:]), [11])
        self.assertEqual(sorted(os.listdir(outside)), ["2020-01-01T000000Z.manifest", "notes.txt"])
        self.assertEqual(result.stderr, 'folvane-backup: "%s" is not a folder (a symbolic link?): '
                         "no base is kept or removed there (left by an earlier run; this night "
                         "goes on)\n" % bases)
        kind, _ = self.manifest(self.current_name())  # whole: "folvane-backup manifest 1"
        self.assertEqual(kind, "kind incremental")
        self.check_manifest_describes(self.current_name())


class TestResumedNights(BackupNights):
    """A night that ends before its promotion keeps its folder and journal; the next one links
    what that night fetched (once hashed) and fetches only what is missing or changed since,
    and its snapshot is the tree a full export writes."""

    def status(self):
        with open(os.path.join(self.dest, "status.json")) as f:
            return json.load(f)

    def check_fetched_and_kept(self, ids, requested):
        """The night just cut short fetched `requested` (its page requests) and kept the
        pages `ids`: status.json and the metrics count those."""
        self.assertTrue(ids)
        self.assertLessEqual(set(ids), set(requested))
        self.assertEqual(self.status()["pages_fetched"], len(ids))
        with open(self.metrics) as f:
            self.assertIn('folvane_backup_last_run_pages_fetched{dest="%s"} %d\n'
                          % (self.dest, len(ids)), f.read())

    def cut_by_signal(self, server, sig, pages):
        """A night sent `sig` (to its whole group) once `pages` page requests came."""
        proc = subprocess.Popen(self.command(server.url), cwd=self.tmp, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=harness.TOOL_ENV, start_new_session=True)
        self.wait_for(lambda: len(page_ids(server.requests)) >= pages)
        os.killpg(proc.pid, sig)
        proc.communicate(timeout=60)
        self.wait_for(lambda: not harness.group_alive(proc.pid))
        return proc.returncode

    def resume(self, server, wiki, kept, refetched=()):
        """The night that takes up what `kept` (as kept() gave it) lists: it fetches every page
        but those, less `refetched`, and links the others from the folders kept."""
        carried = {path: f for path, f in kept.items() if f[0] not in refetched}
        start = len(server.requests)
        result = self.run_backup(server.url)
        asked = server.requests[start:]
        self.assertEqual([r.path for r in asked[:3]], LISTS)
        carried_ids = {id for id, _, _ in carried.values()}
        self.assertEqual(sorted(page_ids(asked)),
                         sorted(p["id"] for p in wiki.pages if p["id"] not in carried_ids))
        for path, (_, ino, _) in carried.items():
            self.assertEqual(os.lstat(os.path.join(self.dest, "current", path)).st_ino, ino, path)
        export = full_export.compare(self, server, os.path.realpath(
            os.path.join(self.dest, "current")), root_mode=False)
        self.assertFalse(export.aborted, export.message)
        self.check_manifest_describes(self.current_name())
        with open(os.path.join(self.dest, "status.json")) as f:
            status = json.load(f)
        self.assertEqual((status["resumed"], status["pages_carried"], status["kept"]),
                         (True, len(carried), None))
        names = sorted({name for _, _, name in kept.values()}, reverse=True)
        self.assertIn("\nCarrying over %d pages from the nights cut short (%s)\n"
                      % (len(carried), ", ".join(names)), result.stdout)
        self.assertIn("; resumed a night cut short, %d pages carried over" % len(carried),
                      result.stdout.splitlines()[-1])
        # Nothing unfinished is left once the night is whole.
        self.assertEqual([n for n in os.listdir(os.path.join(self.dest, "snapshots"))
                          if n.startswith(".") and n != ".manifests"], [])
        return result

    def test_nights_cut_by_the_time_limit(self):
        # Lists take 1.5 s of pauses and a page 1/6 s: each night ends among the pages. One page
        # the first fetched is edited before the second, which fetches it again and carries the
        # others over; the third takes up both.
        wiki = wide_wiki(40)
        server = self.serve(wiki)
        cut = self.run_backup(server.url, "--max-runtime", "3s", status=124)
        kept = self.kept()
        [name] = {f[2] for f in kept.values()}
        self.check_fetched_and_kept([id for id, _, _ in kept.values()],
                                    page_ids(server.requests))
        self.assertIn("; what it fetched is kept in %s for the next night" % name,
                      cut.stdout.splitlines()[-1])
        first = min(id for id, _, _ in kept.values())
        pages_by_id(wiki)[first].update(markdown="edited since", updated_at=EDITED)
        start = len(server.requests)
        second = self.run_backup(server.url, "--max-runtime", "3s", status=124)
        self.assertIn(first, page_ids(server.requests[start:]))
        self.assertIn("\nCarrying over %d pages from the nights cut short (%s)\n"
                      % (len(kept) - 1, name), second.stdout)
        both = self.kept()
        self.assertGreater(len(both), len(kept))
        # Its own fetches, not the pages it linked from the first night's folder.
        linked = {id for id, _, _ in kept.values()} - {first}
        self.check_fetched_and_kept(
            [id for id, _, folder in both.values() if folder != name and id not in linked],
            page_ids(server.requests[start:]))
        self.resume(server, wiki, both)

    def test_a_night_killed_then_one_failed_in_the_lists(self):
        # Killed outright (no status written at its end), then a night whose page list fails:
        # it fetched nothing, so the folder of the killed night is still the one to take up.
        wiki = wide_wiki()
        server = self.serve(wiki)
        self.assertEqual(self.cut_by_signal(server, signal.SIGKILL, 4), -signal.SIGKILL)
        failing = self.serve(lambda req: json_answer({"error": {"message": "down"}}, status=500)
                             if req.path == "/api/pages" else wiki(req))
        self.run_backup(failing.url, status=1)
        self.assertEqual(page_ids(failing.requests), [])
        self.assertEqual((self.status()["kept"], self.status()["pages_fetched"]), (None, 0))
        self.resume(server, wiki, self.kept())

    def test_a_night_failed_among_the_pages(self):
        # A page answers 500; what came before it is kept. One kept file is changed on disk,
        # its size and time left alone, as a power cut may leave one: the hash finds it.
        wiki = wide_wiki()
        bad = wiki.pages[12]["id"]
        wiki.page_answers[bad] = json_answer({"error": {"message": "oops"}}, status=500)
        server = self.serve(wiki)
        night = self.run_backup(server.url, status=1)
        # Its mail is the abort alone: nothing of the threads the night had started.
        self.assertEqual([line.split(" ", 1)[0] for line in night.stderr.splitlines()],
                         ["panic:", "request:"], night.stderr)
        kept = self.kept()
        self.assertNotIn(bad, [id for id, _, _ in kept.values()])
        self.check_fetched_and_kept([id for id, _, _ in kept.values()], page_ids(server.requests))
        path = sorted(kept)[0]
        full = os.path.join(self.dest, "snapshots", kept[path][2], path)
        st = os.lstat(full)
        with open(full, "r+b") as f:
            f.write(b"X")
        os.utime(full, ns=(st.st_atime_ns, st.st_mtime_ns))
        del wiki.page_answers[bad]
        self.resume(server, wiki, kept, refetched={kept[path][0]})


def oldest(entries, every, fresh=()):
    """The ids of the copies a night with --refresh-every `every` fetches again, from the
    manifest entries {id: entry} it builds on: the one in `every` (rounded up) fetched longest
    ago, the lower id first on a tie; those `fresh` lists, which a night cut short fetched, are
    the newest. An entry of an earlier version has no fetch time: its file's modification time
    is one."""
    pool = sorted((id in fresh, e.get("fetched_ns", e["mtime_ns"]), id)
                  for id, e in entries.items())
    return sorted(id for _, _, id in pool[:-(-len(pool) // every)])


class TestRollingRefresh(BackupNights):
    def refresh_night(self, server, every, status=0):
        """A night with --refresh-every `every`: the entries of the manifest it built on, the
        pages it fetched and its result."""
        before = self.manifest(self.current_name())[1]
        start = len(server.requests)
        result = self.run_backup(server.url, "--refresh-every", str(every), "--quiet",
                                 status=status)
        return before, sorted(page_ids(server.requests[start:])), result

    def check_refetched(self, before, fetched):
        """Of the night just promoted, built on `before`: a page fetched again records its
        fetch, and its file, found the same, stays the one before; a page linked keeps its
        entry's fetch time."""
        _, after = self.manifest(self.current_name())
        latest = max(e.get("fetched_ns", e["mtime_ns"]) for e in before.values())
        for id, e in after.items():
            old = before[id].get("fetched_ns", before[id]["mtime_ns"])
            if id in fetched:
                self.assertGreater(e["fetched_ns"], latest, id)
            else:
                self.assertEqual(e["fetched_ns"], old, id)
            self.assertEqual(e["mtime_ns"], before[id]["mtime_ns"], id)
        self.check_manifest_describes(self.current_name())

    def test_every_page_fetched_again_within_n_nights(self):
        # --refresh-every 3: each night fetches again the third of the unchanged pages whose
        # copies are the oldest, and in three nights every one, so the content that one page
        # changed behind its unchanged list record is found, and counted, on the night its
        # copy's turn comes.
        wiki = wide_wiki(42)
        server = self.serve(wiki)
        self.run_backup(server.url)
        changed = pages_by_id(wiki)[117]
        changed["markdown"] = "changed behind the record"
        fetched = []
        for night in range(3):
            before, ids, result = self.refresh_night(server, 3)
            self.assertEqual(ids, oldest(before, 3))
            self.assertEqual(len(ids), 14)
            fetched.append(ids)
            with open(os.path.join(self.dest, "status.json")) as f:
                status = json.load(f)
            silent = int(117 in ids)
            self.assertEqual((status["kind"], status["pages_refreshed"], status["pages_fetched"],
                              status["silent_changes"]), ("incremental", len(ids), len(ids), silent))
            with open(self.metrics) as f:
                self.assertIn('folvane_backup_last_run_pages_refreshed{dest="%s"} %d\n'
                              % (self.dest, len(ids)), f.read())
            self.assertIn(", %d fetched again to refresh their copies" % len(ids),
                          result.stdout.splitlines()[-1])
            self.assertEqual(result.stderr, "" if not silent else
                             "folvane-backup: 1 pages changed behind an unchanged list record, "
                             "which incremental nights miss; consider --refresh-every 1\n")
            if not silent:
                self.check_refetched(before, ids)
        self.assertEqual(sorted(sum(fetched, [])), sorted(p["id"] for p in wiki.pages))
        export = full_export.compare(self, server, os.path.realpath(
            os.path.join(self.dest, "current")), root_mode=False)
        self.assertFalse(export.aborted, export.message)

    def check_cut_night(self, asked, changed):
        """The night just cut short asked the wiki for the pages `asked`, `changed` among them
        for a change of their own, the others to refresh their copies. Of those, the files its
        own folder keeps (the newest) are what status.json and the metrics count: as fetched,
        and as refreshed less the changed ones. Returns the refreshed pages."""
        kept = self.kept()
        newest = max(folder for _, _, folder in kept.values())
        fetched = {id for id, _, folder in kept.values() if folder == newest} & set(asked)
        refreshed = fetched - set(changed)
        self.assertTrue(refreshed)
        with open(os.path.join(self.dest, "status.json")) as f:
            status = json.load(f)
        self.assertEqual((status["kept"], status["pages_fetched"], status["pages_refreshed"]),
                         (newest, len(fetched), len(refreshed)))
        with open(self.metrics) as f:
            metrics = f.read()
        for name, n in (("fetched", len(fetched)), ("refreshed", len(refreshed))):
            self.assertIn('folvane_backup_last_run_pages_%s{dest="%s"} %d\n'
                          % (name, self.dest, n), metrics)
        return refreshed

    def test_nights_cut_short_count_the_pages_they_refreshed(self):
        # Page 102 is edited, the copies of eight others are due: a night fails at page 106
        # and keeps the five refreshed before it and page 102. The next night carries those
        # over (the refreshes of the night before are not its own) and is cut by the time limit
        # among its own refreshes and the edit of page 115.
        wiki = wide_wiki(24)
        server = self.serve(wiki)
        self.run_backup(server.url)
        pages_by_id(wiki)[102].update(markdown="edited since", updated_at=EDITED)
        due = oldest({id: e for id, e in self.manifest(self.current_name())[1].items()
                      if id != 102}, 3)
        self.assertEqual(due, [100, 101, 103, 104, 105, 106, 107, 108])
        wiki.page_answers[106] = json_answer({"error": {"message": "oops"}}, status=500)
        _, asked, _ = self.refresh_night(server, 3, status=1)
        self.assertEqual(asked, list(range(100, 107)))
        self.assertEqual(self.check_cut_night(asked, [102]), {100, 101, 103, 104, 105})

        del wiki.page_answers[106]
        pages_by_id(wiki)[115].update(markdown="edited since", updated_at=EDITED)
        start = len(server.requests)
        self.run_backup(server.url, "--refresh-every", "3", "--max-runtime", "3s", "--quiet",
                        status=124)
        asked = page_ids(server.requests[start:])
        self.assertFalse(set(asked) & set(range(100, 106)))
        self.check_cut_night(asked, [115])

    def nights_until_one_a_year_ahead(self):
        """A good night, then one with the clock a year ahead that fetches every page."""
        wiki = wide_wiki(8)
        server = self.serve(wiki)
        self.run_backup(server.url)
        ahead = harness.clock_env(self, time.time() + 365 * 86400)
        self.run_backup(server.url, "--refresh-every", "1", "--quiet", env=ahead)
        return wiki, server

    def test_copies_fetched_while_the_clock_was_ahead(self):
        # A night run while the machine's clock was a year ahead records fetch times that lie
        # in the future once the clock is put right. No copy can have been fetched after the
        # night that reads its entry: those copies come first, so that every copy is still
        # fetched again within N nights, not only once the clock catches up.
        _, server = self.nights_until_one_a_year_ahead()
        _, entries = self.manifest(self.current_name())
        self.assertGreater(min(e["fetched_ns"] for e in entries.values()),
                           time.time_ns() + 300 * 86400 * 10**9)
        fetched = [self.refresh_night(server, 2)[1] for _ in range(2)]
        self.assertEqual(fetched, [list(range(100, 104)), list(range(104, 108))])
        _, entries = self.manifest(self.current_name())
        self.assertLess(max(e["fetched_ns"] for e in entries.values()), time.time_ns())
        self.check_manifest_describes(self.current_name())

    def test_a_night_cut_short_after_the_clock_was_ahead(self):
        # The copies it linked carry fetch times that lie ahead of it: they are not what it
        # fetched. Pages 106 and 107 are edited; 106 is fetched, 107 fails.
        wiki, server = self.nights_until_one_a_year_ahead()
        for id in (106, 107):
            pages_by_id(wiki)[id].update(markdown="edited since", updated_at=EDITED)
        wiki.page_answers[107] = json_answer({"error": {"message": "oops"}}, status=500)
        start = len(server.requests)
        self.run_backup(server.url, "--refresh-every", "0", status=1)
        self.assertEqual(page_ids(server.requests[start:]), [106, 107])
        self.assertEqual({id for id, _, _ in self.kept().values()}, set(range(100, 107)))
        with open(os.path.join(self.dest, "status.json")) as f:
            self.assertEqual(json.load(f)["pages_fetched"], 1)

    def test_an_earlier_manifest_a_night_cut_short_and_a_smaller_n(self):
        # The first snapshot's manifest as an earlier version wrote it, without fetch times,
        # its files' modification times set in reverse id order: the highest ids are the
        # oldest copies. Then a night fails among the copies it refreshes, and the next takes
        # up what it fetched and fetches the rest of that share first. From then on every copy
        # in a snapshot was fetched within --refresh-every N nights, when N is made smaller
        # too, once N nights at it have run.
        wiki = wide_wiki(24)
        server = self.serve(wiki)
        self.run_backup(server.url)
        root = os.path.join(self.dest, "current")

        def earlier(entries):
            for n, (id, e) in enumerate(sorted(entries.items(), reverse=True)):
                e["mtime_ns"] = 1700000000000000000 + n * 1000000000
                os.utime(os.path.join(root, e["path"]), ns=(e["mtime_ns"], e["mtime_ns"]))
                del e["fetched_ns"]
        rewrite_manifest(self, earlier)
        ends = [time.time_ns()]  # when each promoted night had ended
        before, ids, _ = self.refresh_night(server, 3)
        self.assertEqual(ids, list(range(116, 124)))
        self.check_refetched(before, ids)
        ends.append(time.time_ns())

        # Cut short by a failed request after half of the share it refreshes.
        due = oldest(self.manifest(self.current_name())[1], 3)
        wiki.page_answers[due[4]] = json_answer({"error": {"message": "oops"}}, status=500)
        _, ids, _ = self.refresh_night(server, 3, status=1)
        self.assertEqual(ids, due[:5])
        kept = {id for id, _, _ in self.kept().values()}
        self.assertLessEqual(set(due[:4]), kept)
        del wiki.page_answers[due[4]]
        # Those it linked are as old as before, and may be due too.
        before, ids, result = self.refresh_night(server, 3)
        self.assertEqual(ids, oldest(before, 3, fresh=due[:4]))
        self.assertEqual(len(ids), 8)
        self.assertLessEqual(set(due[4:]), set(ids))
        self.assertIn("; resumed a night cut short, %d pages carried over" % len(kept - set(ids)),
                      result.stdout.splitlines()[-1])
        ends.append(time.time_ns())
        for every, expect in ((3, 8), (2, 12), (2, 12)):
            before, ids, _ = self.refresh_night(server, every)
            self.assertEqual((ids, len(ids)), (oldest(before, every), expect))
            self.check_refetched(before, ids)
            ends.append(time.time_ns())
            # Every copy fetched by the last N nights: with N 3 the night cut short is no
            # night of its own; with N 2, once two nights have run at it.
            if len(ends) in (4, 6):
                oldest_fetch = min(e["fetched_ns"]
                                   for e in self.manifest(self.current_name())[1].values())
                self.assertGreater(oldest_fetch, ends[-1 - every], (every, len(ends)))
        export = full_export.compare(self, server, os.path.realpath(root), root_mode=False)
        self.assertFalse(export.aborted, export.message)
        # What the refresh takes is in the least pauses a night says it cannot fit in.
        start = len(server.requests)
        result = self.run_backup(server.url, "--refresh-every", "4", "--max-runtime", "2s",
                                 "--quiet", status=124)
        self.assertTrue(result.stderr.startswith(
            "folvane-backup: the pauses alone of this incremental night take at least 2.5 s "
            "(3 list requests x 0.5 s, 6 pages x 1/6 s), more than --max-runtime (2.0 s): raise "
            "it, or the night ends at the limit\n"), result.stderr)
        self.assertLessEqual(len(page_ids(server.requests[start:])), 6)


if __name__ == "__main__":
    unittest.main()
