"""Where a night puts each page, against a real export of the same wiki.

One table: each case is a wiki and the changes made to it between nights. After every night a
full folvane-export of the same state runs (full_export.py). Where it succeeds, the night must
have made `current` that tree byte for byte and mode for mode (its top folder included), and
--verify must find every file as the manifest says; where it aborts, the night must refuse
with the export's own message and leave `current` as it was. The cases are the ones where the
order of links and writes, the page's own answer, slugs that collide or an emptied Markdown
could make a night's tree differ from the export's."""

import json
import os
import re
import unittest

import full_export
import harness
from harness import ID, Wiki, book, chapter, page
from test_incremental import BACKUP_BIN, BackupNights

EDITED = dict(updated_at="2024-02-03T04:05:06Z", revision_count=2)


def by_id(wiki, id):
    return next(p for p in wiki.pages if p["id"] == id)


def edit(id, **changes):
    """A change through the wiki's editor: the list record says so."""
    def change(test, wiki):
        by_id(wiki, id).update(EDITED, **changes)
    return change


def add(*pages):
    def change(test, wiki):
        wiki.pages.extend(pages)
    return change


# ---- The wikis ---------------------------------------------------------------------------

def separator_beside_chapter():
    """Page 9's slug reaches into chapter 10's folder, which page 5 (a lower id) makes."""
    return Wiki(books=[book(1, "bk")], chapters=[chapter(10, 1, "sub")],
                pages=[page(5, 1, "a", chapter_id=10, markdown="five"),
                       page(9, 1, "sub/x", markdown="nine"),
                       page(12, 1, "c", markdown="twelve")])


def separator_before_chapter():
    """Chapter 10's folder is made only by page 12, a higher id than page 9."""
    return Wiki(books=[book(1, "bk")], chapters=[chapter(10, 1, "sub")],
                pages=[page(9, 1, "y", markdown="nine"),
                       page(12, 1, "c", chapter_id=10, markdown="twelve")])


def answer_in_another_book():
    """Page 7 is listed in book 1, whose slug climbs out, but its own answer puts it in
    book 3."""
    wiki = Wiki(books=[book(1, "../.."), book(3, "book-3")],
                pages=[page(7, 1, "moved", markdown="seven"),
                       page(8, 3, "stays", markdown="eight")])
    wiki.page_answers[7] = harness.json_answer(dict(by_id(wiki, 7), book_id=3))
    return wiki


def recorded_by_list(test, wiki):
    """The manifest of current gives page 7 the list's book, as an earlier version wrote it:
    a night must not link it into a folder that climbs out."""
    path = os.path.join(test.dest, "snapshots", test.current() + ".manifest")
    text = harness.read_manifest(path)
    test.assertIn('{"id":7,"book_id":3,', text)
    with open(path, "w") as f:
        f.write(text.replace('{"id":7,"book_id":3,', '{"id":7,"book_id":1,'))


def listed_twice(test, wiki):
    """The list holds page 7 twice, in book 3 and then in book 1: the later record is kept."""
    listed = [{k: v for k, v in p.items() if k not in Wiki.LIST_FIELDS} for p in wiki.pages]
    twice = [dict(listed[0], book_id=3)] + listed
    wiki.lists["pages"] = lambda offset, count: twice[offset:offset + count]


def answer_onto_another_page():
    """Page 5's own answer puts it where page 9, a higher id that a night links, has its
    file: the later page's file is the one left, as in the export."""
    wiki = Wiki(books=[book(1, "bk"), book(2, "other")],
                pages=[page(5, 1, "b", markdown="five"), page(9, 2, "b", markdown="nine")])
    wiki.page_answers[5] = harness.json_answer(dict(by_id(wiki, 5), book_id=2))
    return wiki


def two_slugs():
    return Wiki(books=[book(1, "bk"), book(2, "other")],
                pages=[page(5, 1, "a", markdown="five"), page(9, 1, "b", markdown="nine")])


def markdown_page():
    return Wiki(books=[book(1, "bk")],
                pages=[page(5, 1, "a", markdown="<p>same bytes</p>"),
                       page(6, 1, "b", markdown="six")])


def one_slug_two_suffixes():
    """Pages 5 and 6 share folder and slug, but one is Markdown and one HTML: two files."""
    return Wiki(books=[book(1, "bk")],
                pages=[page(5, 1, "faq", markdown="five"), page(6, 1, "faq", html="<p>six</p>")])


def change_html_silently(test, wiki):
    by_id(wiki, 6).update(html="<p>six, changed</p>")


def empty_markdown_silently(test, wiki):
    """The Markdown is emptied by other means than the editor, and the HTML holds the old
    Markdown's bytes: the record and the bytes stay, the file's name does not."""
    by_id(wiki, 5).update(markdown="", html="<p>same bytes</p>")


# name: (wiki, [(change before the night or None, the night's extra arguments, the export's
# status)], what else to check after each night: {night: check(test, night's result)})
CASES = {
    "a slug with a separator into a folder a lower id makes": (
        separator_beside_chapter,
        [(None, [], 0), (edit(5, markdown="five, edited"), [], 0),
         (edit(12, markdown="twelve, edited"), [], 0)], {}),
    "a slug with a separator into a folder a higher id makes": (
        separator_before_chapter,
        [(None, [], 0), (edit(9, slug="sub/x"), [], 2),
         (add(page(3, 1, "first", chapter_id=10, markdown="three")), [], 0)], {}),
    "the page's own answer places it": (
        answer_in_another_book,
        [(None, [], 0), (None, [], 0), (recorded_by_list, [], 0), (listed_twice, [], 0)], {}),
    "the page's own answer onto a linked page's file": (
        answer_onto_another_page, [(None, [], 0), (None, [], 0)],
        {1: lambda test, night: test.check_changes([], {9: "other/b.md"})}),
    "colliding slugs": (
        two_slugs,
        [(None, [], 0), (edit(9, slug="a"), [], 0), (edit(9, book_id=2), [], 0)],
        {1: lambda test, night: test.check_changes(
            ['removed 5 "bk/a.md" titled "Page 5"',
             'moved 9 "bk/b.md" -> "bk/a.md" titled "Page 9"'], {9: "bk/a.md"}),
         2: lambda test, night: test.check_changes(
             ['added 5 "bk/a.md" titled "Page 5"',
              'moved 9 "bk/a.md" -> "other/a.md" titled "Page 9"'],
             {5: "bk/a.md", 9: "other/a.md"})}),
    "one folder and slug in two suffixes": (
        one_slug_two_suffixes,
        # No refresh on the second night, which links both pages.
        [(None, [], 0), (None, ["--refresh-every", "0"], 0), (change_html_silently, ["--full"], 0)],
        {1: lambda test, night: test.check_linked(2, 0),
         2: lambda test, night: test.check_silent(night, 1)}),
    "markdown emptied behind an unchanged record": (
        markdown_page,
        [(None, [], 0), (empty_markdown_silently, ["--full"], 0), (None, [], 0)],
        {1: lambda test, night: test.check_silent(night, 1),
         2: lambda test, night: test.check_silent(night, 0)}),
}


class TestPlacement(BackupNights):
    def backup(self, *args):
        return self.run_command(harness.tool_command(BACKUP_BIN) + list(args))

    def current(self):
        link = os.path.join(self.dest, "current")
        return os.readlink(link)[len("snapshots/"):] if os.path.lexists(link) else None

    def check_changes(self, lines, paths):
        """--changes from the night before to this one, and whose each file is."""
        r = self.backup("--changes", "--dest", self.dest)
        self.assertEqual((r.status, r.stderr), (0, ""))
        self.assertEqual(r.stdout.splitlines()[:-1], lines)
        self.assertEqual({id: e["path"] for id, e in self.manifest(self.current())[1].items()}, paths)

    def check_linked(self, linked, fetched):
        with open(os.path.join(self.dest, "status.json")) as f:
            status = json.load(f)
        self.assertEqual((status["pages_linked"], status["pages_fetched"]), (linked, fetched))

    def check_silent(self, night, silent):
        with open(os.path.join(self.dest, "status.json")) as f:
            self.assertEqual(json.load(f)["silent_changes"], silent)
        self.assertEqual(night.stdout.splitlines()[-1].endswith(
            "; %d pages changed behind an unchanged list record, which incremental nights miss"
            % silent), silent != 0, night.stdout)

    def run_case(self, name):
        make, nights, checks = CASES[name]
        wiki = make()
        server = self.serve(wiki)
        for n, (change, extra, export_status) in enumerate(nights):
            with self.subTest(night=n):
                if change:
                    change(self, wiki)
                link = os.path.join(self.dest, "current")
                before = os.readlink(link) if os.path.lexists(link) else None
                night = self.backup("--base-url", server.url, "--token-id", ID,
                                    "--token-secret-file", self.secret_file, "--dest", self.dest,
                                    *extra)
                export = full_export.run(self, server)
                self.assertEqual(export.result.status, export_status, export.result.stderr)
                full_export.check_night(self, export, night.status, self.dest, before)
                if export.aborted:
                    # The same abort, naming the night's own folder instead of the export's.
                    self.assertEqual(night.status, 1, night.stdout + night.stderr)
                    parts = re.split(re.escape(self.tmp) + r"/full-export-[^/]+/export",
                                     export.message)
                    self.assertRegex(night.stderr, "(^|\n)" + r"\S*/snapshots/\.unfinished-[^/]+"
                                     .join(map(re.escape, parts)) + "\n")
                    continue
                self.assertNotEqual(os.readlink(link), before)
                files = sum(1 for p in export.tree if not p.endswith("/") and p != ".")
                r = self.backup("--verify", "--snapshot=current", "--dest", self.dest)
                self.assertEqual((r.status, r.stdout), (0, "%s: verified: all %d files match "
                                                           "the manifest\n" % (self.current(), files)))
                if n in checks:
                    checks[n](self, night)

    def test_a_slug_with_a_separator_into_a_folder_a_lower_id_makes(self):
        self.run_case("a slug with a separator into a folder a lower id makes")

    def test_a_slug_with_a_separator_into_a_folder_a_higher_id_makes(self):
        self.run_case("a slug with a separator into a folder a higher id makes")

    def test_the_pages_own_answer_places_it(self):
        self.run_case("the page's own answer places it")

    def test_the_pages_own_answer_onto_a_linked_pages_file(self):
        self.run_case("the page's own answer onto a linked page's file")

    def test_colliding_slugs(self):
        self.run_case("colliding slugs")

    def test_one_folder_and_slug_in_two_suffixes(self):
        self.run_case("one folder and slug in two suffixes")

    def test_markdown_emptied_behind_an_unchanged_record(self):
        self.run_case("markdown emptied behind an unchanged record")


if __name__ == "__main__":
    unittest.main()
