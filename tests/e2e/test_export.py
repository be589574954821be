"""The page export: the tree, the bytes, the modes, the progress lines, and every failure
that must stop the run with the files written so far intact."""

import os
import shutil
import stat
import time

import harness
from harness import E2ETestCase, Wiki, book, chapter, page, json_answer

UMASK_022 = lambda cmd: ["sh", "-c", 'umask 022; exec "$@"', "sh"] + cmd


def lines_of(stdout):
    return [l for l in stdout.split("\n") if l.startswith("Exporting page")]


class TestExportTree(E2ETestCase):
    def test_tree_bytes_modes_and_progress(self):
        wiki = Wiki(
            books=[book(1, "guide"), book(2, "bücher")],
            chapters=[chapter(10, 1, "setup"), chapter(11, 2, "kapitel-ü")],
            pages=[
                page(3, 1, "intro", html="<p>Hello \"world\"</p>\n", name="Intro"),
                page(4, 1, "install", chapter_id=10, markdown="# Install\r\n\tsteps ✓\n",
                     html="<h1>Install</h1>"),
                page(5, 2, "grüße", chapter_id=11, html="<p>Grüße, 世界 😀</p>", name="Grüße"),
                page(6, 2, "empty", name="Empty"),
                page(7, 99, "orphan", html="lost book"),
                page(8, 99, "orphan-in-chapter", chapter_id=10, markdown="md"),
                page(9, 1, "draft", html="d", draft=True, template=True),
            ])
        # The list may name a page differently from the fetched page: the line shows the list's.
        wiki.lists["pages"] = lambda offset, count: [
            dict({k: v for k, v in p.items() if k not in ("html", "markdown")},
                 name="Listed %d" % p["id"]) for p in wiki.pages][offset:offset + count]
        server = self.serve(wiki)
        r = self.run_tool("-baseurl", server.url, "-tokenid", "tokid",
                          "-tokensecret", "s3cr3t-TOKEN-value", wrap=UMASK_022)
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(r.stdout.split("\n")[:6], [
            "Fetching books...", "Fetched 2 books", "Fetching chapters...", "Fetched 2 chapters",
            "Fetching pages...", "Fetched 7 pages"])
        self.assertEqual(lines_of(r.stdout),
                         ["Exporting page %d/7 [Listed %d]" % (n, n + 2) for n in range(1, 8)])
        root = os.path.join(self.tmp, "page-export")
        self.assertEqual(self.tree(root), {
            "guide/": None,
            "guide/intro.html": "<p>Hello \"world\"</p>\n".encode(),
            "guide/setup/": None,
            "guide/setup/install.md": "# Install\r\n\tsteps ✓\n".encode(),
            "guide/draft.html": b"d",
            "bücher/": None,
            "bücher/kapitel-ü/": None,
            "bücher/kapitel-ü/grüße.html": "<p>Grüße, 世界 😀</p>".encode(),
            "bücher/empty.html": b"",
            "orphan.html": b"lost book",
            "setup/": None,
            "setup/orphan-in-chapter.md": b"md",
        })
        for rel, content in self.tree(root).items():
            mode = stat.S_IMODE(os.stat(os.path.join(root, rel)).st_mode)
            self.assertEqual(mode, 0o744 if content is None else 0o644, rel)
        self.assertEqual(stat.S_IMODE(os.stat(root).st_mode), 0o744)
        fetched = [q.path for q in server.requests if q.path.startswith("/api/pages/")]
        self.assertEqual(fetched, ["/api/pages/%d" % i for i in range(3, 10)])
        for q in server.requests:
            if q.path.startswith("/api/pages/"):
                self.assertEqual((q.query, q.body, q.header("Content-Length")), ("", b"", None))

    def test_pages_are_paced_at_six_per_second(self):
        wiki = Wiki(books=[book(1, "b")], pages=[page(i, 1, "p%d" % i, html="x") for i in range(1, 7)])
        server = self.serve(wiki)
        r = self.export(server)
        self.assertEqual(r.status, 0, r.stderr)
        times = [q.time for q in server.requests if q.path.startswith("/api/pages/")]
        for before, after in zip(times, times[1:]):
            self.assertGreaterEqual(after - before, 1 / 6 - 0.01)

    def test_slugs_that_stay_inside_once_cleaned(self):
        wiki = Wiki(books=[book(1, "a/b"), book(2, "bk")],
                    chapters=[chapter(10, 2, "..")],
                    pages=[page(3, 1, "nested", html="n"), page(4, 2, "up", chapter_id=10, html="u")])
        server = self.serve(wiki)
        r = self.export(server)
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(self.tree(os.path.join(self.tmp, "page-export")),
                         {"a/": None, "a/b/": None, "a/b/nested.html": b"n", "up.html": b"u"})

    def test_empty_exportdir_is_the_working_directory(self):
        wiki = Wiki(books=[book(1, "b")], pages=[page(2, 1, "p", markdown="m")])
        server = self.serve(wiki)
        r = self.export(server, exportdir="")
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(self.tree(self.tmp), {"b/": None, "b/p.md": b"m"})

    def test_second_run_replaces_what_it_writes_and_leaves_the_rest(self):
        root = os.path.join(self.tmp, "out")
        os.makedirs(os.path.join(root, "b"))
        with open(os.path.join(root, "b", "p.md"), "w") as f:
            f.write("an older and much longer version of the page")
        with open(os.path.join(root, "b", "mine.txt"), "w") as f:
            f.write("keep")
        wiki = Wiki(books=[book(1, "b")], pages=[page(2, 1, "p", markdown="new")])
        server = self.serve(wiki)
        r = self.export(server, exportdir="out")
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(self.tree(root), {"b/": None, "b/p.md": b"new", "b/mine.txt": b"keep"})

    def test_large_last_page_is_complete_when_the_process_exits(self):
        big = ("<p>" + "x" * 1000 + "\"ü\"</p>\n") * 40000  # about 40 MB
        wiki = Wiki(books=[book(1, "b")],
                    pages=[page(1, 1, "small", html="s"), page(2, 1, "big", html=big)])
        server = self.serve(wiki)
        r = self.export(server)
        self.assertEqual(r.status, 0, r.stderr)
        with open(os.path.join(self.tmp, "page-export", "b", "big.html"), "rb") as f:
            self.assertEqual(f.read(), big.encode())


class TestExportFailures(E2ETestCase):
    def assertFirstPageKept(self, r):
        """Every failure below happens at the second page; the first page's file stays."""
        path = os.path.join(self.tmp, "page-export", "ok", "first.html")
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b"<p>first</p>")

    def failing_wiki(self, **second):
        """Page 1 exports fine; page 2, built from `second`, makes the run fail."""
        books = [book(1, "ok")] + second.pop("books", [])
        chapters = second.pop("chapters", [])
        pages = [page(1, 1, "first", html="<p>first</p>"), page(2, **second)]
        wiki = Wiki(books=books, chapters=chapters, pages=pages)
        first = os.path.join(self.tmp, "page-export", "ok", "first.html")

        def serve(req):
            # Page 1 is written in the background; an abort at page 2 removes a write
            # still in flight. Page 2's answer waits for page 1's file, so a slow disk
            # under load cannot make the test see a page that was never finished.
            if req.path == "/api/pages/2":
                deadline = time.monotonic() + 30
                while not os.path.exists(first) and time.monotonic() < deadline:
                    time.sleep(0.01)
            return wiki(req)
        return serve

    def test_slugs_that_climb_out_abort_before_anything_is_made(self):
        cases = [
            ("book ..", dict(books=[book(5, "..")], book_id=5, slug="p", html="x")),
            ("book ../../x", dict(books=[book(5, "../../x")], book_id=5, slug="p", html="x")),
            ("book a/../../b", dict(books=[book(5, "a/../../b")], book_id=5, slug="p", html="x")),
            ("page ../../escape", dict(book_id=1, slug="../../escape", html="x")),
            ("chapter ../..", dict(chapters=[chapter(9, 1, "../..")], book_id=1, chapter_id=9,
                                   slug="p", html="x")),
        ]
        for name, second in cases:
            with self.subTest(name):
                for entry in os.listdir(self.tmp):
                    os.system("rm -rf '%s'" % os.path.join(self.tmp, entry))
                server = self.serve(self.failing_wiki(**second))
                r = self.export(server)
                self.assertPanic(r, contains="outside the export directory")
                self.assertIn('page 2 "Page 2"', r.panic_line())
                self.assertFirstPageKept(r)
                self.assertEqual(sorted(os.listdir(self.tmp)), ["page-export"])
                self.assertEqual(sorted(os.listdir(os.path.join(self.tmp, "page-export"))), ["ok"])
                self.assertEqual(os.listdir(os.path.join(self.tmp, "page-export", "ok")), ["first.html"])

    def test_null_record_in_the_page_list_is_not_written(self):
        wiki = Wiki(books=[book(1, "ok")], pages=[page(1, 1, "first", html="<p>first</p>")])
        listed = [{k: v for k, v in p.items() if k not in ("html", "markdown")} for p in wiki.pages]
        wiki.lists["pages"] = lambda offset, count: [None] + listed if offset == 0 else []
        server = self.serve(wiki)
        r = self.export(server)
        self.assertPanic(r, 'page 0 "": a record of the page list has no id')
        self.assertIn("/api/pages/0", [q.path for q in server.requests])
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "page-export")))

    def test_nul_byte_in_a_slug_aborts(self):
        server = self.serve(self.failing_wiki(book_id=1, slug="a\u0000b", html="x"))
        r = self.export(server)
        self.assertPanic(r, contains='page 2 "Page 2"')
        self.assertIn("NUL", r.panic_line())
        self.assertFirstPageKept(r)

    def test_file_in_the_way_of_the_export_directory(self):
        with open(os.path.join(self.tmp, "page-export"), "w") as f:
            f.write("not a directory")
        wiki = Wiki(books=[book(1, "b")], pages=[page(1, 1, "p", html="x")])
        cases = [
            # (export directory, message): the file is the export directory, or above it.
            ("page-export", 'mkdir "{tmp}/page-export": Not a directory'),
            ("page-export/sub", 'mkdir "{tmp}/page-export": File exists'),
        ]
        for exportdir, message in cases:
            with self.subTest(exportdir):
                server = self.serve(wiki)
                r = self.export(server, exportdir=exportdir)
                self.assertPanic(r, message.format(tmp=self.tmp))
                self.assertEqual([q.path for q in server.requests],
                                 ["/api/books", "/api/chapters", "/api/pages", "/api/pages/1"])
                with open(os.path.join(self.tmp, "page-export")) as f:
                    self.assertEqual(f.read(), "not a directory")

    def test_export_directory_in_a_folder_the_user_may_not_write(self):
        locked = os.path.join(self.tmp, "locked")
        os.makedirs(locked)
        os.chmod(locked, 0o555)
        wrap = None
        if os.geteuid() == 0:
            # Root may write anywhere: the tool runs as user nobody, from a copy it can reach.
            if not shutil.which("setpriv"):
                self.skipTest("needs setpriv to run as another user")
            os.chmod(self.tmp, 0o755)
            binary = os.path.join(self.tmp, "folvane-export")
            shutil.copy(harness.BIN, binary)
            wrap = lambda cmd: ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + [
                binary if c == harness.BIN else c for c in cmd]
        server = self.serve(Wiki(books=[book(1, "b")], pages=[page(1, 1, "p", html="x")]))
        r = self.run_tool("-baseurl", server.url, "-tokenid", harness.ID, "-tokensecret",
                          harness.SECRET, "-exportdir", "locked/out", wrap=wrap)
        self.assertPanic(r, 'mkdir "%s/out": Permission denied' % locked)
        self.assertEqual(os.listdir(locked), [])

    def test_directory_or_file_that_cannot_be_made(self):
        cases = [
            # A file where the book's folder must go.
            ("folder blocked", "ok2", lambda root: open(os.path.join(root, "ok2"), "w").close(),
             dict(books=[book(5, "ok2")], book_id=5, slug="p", html="x"), "mkdir"),
            # The page's file name is an existing directory.
            ("file is a directory", None, lambda root: os.makedirs(os.path.join(root, "ok", "dir.html")),
             dict(book_id=1, slug="dir", html="x"), "dir.html"),
            # A page slug with a folder that nobody makes.
            ("page slug with a folder", None, lambda root: None,
             dict(book_id=1, slug="sub/p", html="x"), "sub/p.html"),
        ]
        for name, _, prepare, second, fragment in cases:
            with self.subTest(name):
                os.system("rm -rf '%s'" % os.path.join(self.tmp, "page-export"))
                root = os.path.join(self.tmp, "page-export")
                os.makedirs(root)
                prepare(root)
                server = self.serve(self.failing_wiki(**second))
                r = self.export(server)
                self.assertPanic(r, contains=fragment)
                self.assertFirstPageKept(r)
