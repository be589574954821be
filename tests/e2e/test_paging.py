"""Collecting the three catalogues: batches of 200, the pause before each request, and the
answers that must abort the run."""

import time

from harness import E2ETestCase, Wiki, book, chapter, page, json_answer, Answer

PAUSE = 0.5


class TestPaging(E2ETestCase):
    def run_timed(self, server):
        start = time.monotonic()
        r = self.export(server)
        return r, start

    def assertPausedBeforeEach(self, server, start):
        times = [start] + [q.time for q in server.requests if q.path in
                           ("/api/books", "/api/chapters", "/api/pages")]
        for before, after in zip(times, times[1:]):
            self.assertGreaterEqual(after - before, PAUSE - 0.01)

    def test_batches_and_counts(self):
        wiki = Wiki(books=[book(i, "b%d" % i) for i in range(1, 402)],
                    chapters=[chapter(i, 1, "c%d" % i) for i in range(1, 201)])
        server = self.serve(wiki)
        r, start = self.run_timed(server)
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(r.stdout, "Fetching books...\nFetched 401 books\n"
                                   "Fetching chapters...\nFetched 200 chapters\n"
                                   "Fetching pages...\nFetched 0 pages\n")
        got = [(q.path, q.query, q.body.decode()) for q in server.requests]
        self.assertEqual(got, [
            ("/api/books", "count=200&offset=0", "count=200&offset=0"),
            ("/api/books", "count=200&offset=200", "count=200&offset=200"),
            ("/api/books", "count=200&offset=400", "count=200&offset=400"),
            ("/api/chapters", "count=200&offset=0", "count=200&offset=0"),
            ("/api/chapters", "count=200&offset=200", "count=200&offset=200"),
            ("/api/pages", "count=200&offset=0", "count=200&offset=0"),
        ])
        self.assertPausedBeforeEach(server, start)
        # Every request came on a connection of its own.
        self.assertEqual(len({q.conn_id for q in server.requests}), len(server.requests))

    def test_short_and_oversized_batches_end_the_collection(self):
        wiki = Wiki(books=[book(i, "b%d" % i) for i in range(1, 1000)])
        wiki.lists["books"] = lambda offset, count: [book(i, "b%d" % i) for i in range(1, 51)]
        wiki.lists["chapters"] = lambda offset, count: [chapter(i, 1, "c%d" % i)
                                                        for i in range(1, 251)]
        server = self.serve(wiki)
        r = self.export(server)
        self.assertEqual(r.status, 0, r.stderr)
        self.assertIn("Fetched 50 books\n", r.stdout)
        self.assertIn("Fetched 250 chapters\n", r.stdout)
        self.assertEqual(len(server.requests), 3)

    def test_later_record_with_the_same_id_wins(self):
        first = [book(i, "b%d" % i) for i in range(1, 201)]
        second = [book(5, "moved"), book(201, "b201")]
        wiki = Wiki(pages=[page(1, 5, "p", html="<p>x</p>")])
        wiki.lists["books"] = lambda offset, count: first if offset == 0 else second
        server = self.serve(wiki)
        r = self.export(server)
        self.assertEqual(r.status, 0, r.stderr)
        self.assertIn("Fetched 201 books\n", r.stdout)
        self.assertEqual(self.tree(self.tmp + "/page-export"),
                         {"moved/": None, "moved/p.html": b"<p>x</p>"})

    def test_answers_that_decode(self):
        cases = [
            ("null data", json_answer({"data": None, "total": 0})),
            ("extra members", json_answer({"data": [], "total": 0, "from": 0, "links": {"a": [1]}})),
            ("error status with a good body", json_answer({"data": [], "total": 0}, status=500)),
            ("other letter case", json_answer('{"DATA": [{"ID": 1, "SLUG": "x"}], "ToTaL": 1}')),
        ]
        empty = json_answer({"data": [], "total": 0})
        for name, answer in cases:
            with self.subTest(name):
                server = self.serve(lambda req: answer if req.path == "/api/books" else empty)
                r = self.export(server)
                self.assertEqual(r.status, 0, r.stderr)
                self.assertIn("Fetched %d books\n" % (1 if name == "other letter case" else 0),
                              r.stdout)

    def test_answers_that_abort(self):
        cases = [
            ("rejected token", json_answer({"error": {"code": 401, "message": "Unauthenticated"}},
                                            status=401), "unexpected end of JSON input"),
            ("empty body", Answer(b""), "unexpected end of JSON input"),
            ("truncated", json_answer('{"data": [{"id": 1'), "unexpected end of JSON input"),
            ("html error page", Answer("<html><body>502 Bad Gateway</body></html>", status=502), None),
            ("array instead of object", json_answer([{"data": []}]), None),
            ("data is an object", json_answer({"data": {"id": 1}, "total": 1}), None),
            ("total as a string", json_answer({"data": [], "total": "0"}), None),
            ("bad timestamp", json_answer({"data": [book(1, "b", created_at="yesterday")]}), None),
            ("text after the value", json_answer('{"data": []} {}'), None),
        ]
        for name, answer, message in cases:
            with self.subTest(name):
                server = self.serve(lambda req: answer)
                r = self.export(server)
                self.assertPanic(r, message)
                self.assertEqual(r.stdout, "Fetching books...\n")
                self.assertEqual(len(server.requests), 1)
