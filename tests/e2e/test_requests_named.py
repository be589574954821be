"""What a failure tells about the request behind it, and pages gone from the wiki.

An abort that involved a request has, after its message and the empty line, one line that
names the request, the status of its answer and the wiki's own "message" when the answer
was its JSON error object. A page that the wiki answers 404 for (deleted since the listing)
is skipped; any other answer without the page stops the run, naming its status."""

import os
import re

from harness import E2ETestCase, Answer, EarlierFilesFirst, Wiki, book, page, json_answer
from test_http import closed_port

LIST = "/api/books?count=200&offset=0"


def error_answer(status, message):
    return json_answer({"error": {"code": status, "message": message}}, status=status)


class TestContextLine(E2ETestCase):
    def context_line(self, result):
        """The line between the message's empty line and the trace."""
        lines = result.stderr.split("\n")
        self.assertEqual(lines[1], "", result.stderr)
        return lines[2]

    def test_the_request_its_status_and_the_servers_message(self):
        refused = closed_port()
        html = Answer(b"<html><body>Internal Server Error</body></html>", status=500,
                      headers=[("Content-Type", "text/html")])
        cases = [
            # (name, answer to the book list, message, context after the request)
            ("an HTML 500", html,
             "invalid character '<' looking for beginning of value at offset 0", "status 500"),
            ("a 429 with a JSON error", error_answer(429, "Too many requests"),
             "unexpected end of JSON input", 'status 429, message "Too many requests"'),
            ("a cut body",
             Answer(raw=b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + b"x" * 10),
             "transfer closed with 90 bytes remaining to read", "status 200"),
            ("a message that is not plain",
             error_answer(503, "down\n\x1b[2Jfor maintenance"),
             "unexpected end of JSON input",
             'status 503, message "down\\n\\x1b[2Jfor maintenance"'),
            # The answer of the hop that failed: none, though the first hop said 302.
            ("a redirect to a refused port",
             Answer(status=302, headers=[("Location", "http://127.0.0.1:%d/x" % refused)]),
             None, "no answer"),
        ]
        for name, answer, message, context in cases:
            with self.subTest(name):
                server = self.serve(lambda req, answer=answer: answer)
                r = self.export(server)
                self.assertPanic(r, message)
                self.assertEqual(self.context_line(r),
                                 'request: GET "%s%s", %s' % (server.url, LIST, context))

        # A refused connection: the message names the request, and the line says no answer came.
        base = "http://u:pa55@127.0.0.1:%d" % refused
        r = self.run_tool("-baseurl", base, "-tokenid", "id", "-tokensecret", "secret")
        self.assertPanic(r)
        self.assertRegex(r.panic_line(), r'^panic: Get "http://u:\*\*\*@127\.0\.0\.1:%d%s": '
                         r"Failed to connect" % (refused, re.escape(LIST)))
        self.assertEqual(self.context_line(r), 'request: GET "http://u:***@127.0.0.1:%d%s", '
                                               "no answer" % (refused, LIST))
        self.assertNotIn("pa55", r.stderr)

    def test_body_read_failures_on_a_page_name_it(self):
        # The cause alone, without the "Get" form of a request that got no answer; the line
        # after it names the page's request.
        cases = [
            ("cut chunked body", b"Transfer-Encoding: chunked\r\n\r\n5\r\nab",
             "transfer closed with outstanding read data remaining"),
            ("bad chunk size", b"Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
             "Illegal or missing hexadecimal sequence in chunked-encoding"),
            ("gzip cut short", b"Content-Encoding: gzip\r\nContent-Length: 4\r\n\r\n\x1f\x8b\x08\x00",
             "gzip: unexpected end of stream"),
        ]
        for name, rest, message in cases:
            with self.subTest(name):
                wiki = Wiki(books=[book(1, "b")], pages=[page(3, 1, "p3", html="three")])
                wiki.page_answers[3] = Answer(raw=b"HTTP/1.1 200 OK\r\n" + rest)
                server = self.serve(wiki)
                r = self.export(server)
                self.assertPanic(r, message)
                self.assertEqual(self.context_line(r),
                                 'request: GET "%s/api/pages/3", status 200' % server.url)

    def test_a_write_failure_names_no_request(self):
        wiki = Wiki(books=[book(1, "b")], pages=[page(1, 1, "p", html="x")])
        server = self.serve(wiki)
        os.makedirs(os.path.join(self.tmp, "page-export", "b", "p.html"))
        r = self.export(server)
        self.assertPanic(r, contains="p.html")
        self.assertNotIn("request: ", r.stderr)


class TestPagesGoneOrRefused(E2ETestCase):
    def wiki(self, n=3):
        return Wiki(books=[book(1, "b")],
                    pages=[page(i, 1, "p%d" % i, html="<p>%d</p>" % i) for i in range(1, n + 1)])

    def test_a_page_deleted_during_the_run_is_skipped(self):
        wiki = self.wiki(3)
        wiki.pages[1]["name"] = "Old\x1b[2Jnotes"  # shown as the progress line shows it
        wiki.page_answers[2] = error_answer(404, "Page not found")
        server = self.serve(wiki)
        r = self.export(server)
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        self.assertEqual(r.stdout.split("\n")[-5:], [
            "Exporting page 1/3 [Page 1]",
            "Exporting page 2/3 [Old\\x1b[2Jnotes]",
            "Skipped page 2/3 [Old\\x1b[2Jnotes]: the wiki no longer has it",
            "Exporting page 3/3 [Page 3]",
            ""])
        self.assertEqual(self.tree(os.path.join(self.tmp, "page-export")),
                         {"b/": None, "b/p1.html": b"<p>1</p>", "b/p3.html": b"<p>3</p>"})
        self.assertEqual([q.path for q in server.requests][-3:],
                         ["/api/pages/1", "/api/pages/2", "/api/pages/3"])

    def test_more_than_one_page_and_one_percent_or_every_page_gone_is_a_broken_wiki(self):
        cases = [
            # (name, pages listed, pages answered 404, the last one asked for)
            ("two of three", 3, (1, 2), 2),
            # The only page gone cannot have been deleted after a listing of this run.
            ("the only page", 1, (1,), 1),
        ]
        for name, listed, gone, last in cases:
            with self.subTest(name):
                wiki = self.wiki(listed)
                for n in gone:
                    wiki.page_answers[n] = error_answer(404, "Page not found")
                server = self.serve(wiki)
                r = self.export(server, exportdir=name)
                self.assertPanic(r, "%d of the %d listed pages were not found (status 404): "
                                    "more than 1%% cannot be pages deleted during the run"
                                 % (len(gone), listed))
                self.assertEqual(r.stderr.split("\n")[2],
                                 'request: GET "%s/api/pages/%d", status 404, '
                                 'message "Page not found"' % (server.url, last))
                for n in gone[:-1]:
                    self.assertIn("Skipped page %d/%d [Page %d]: the wiki no longer has it\n"
                                  % (n, listed, n), r.stdout)
                self.assertNotIn("Skipped page %d/" % last, r.stdout)
                self.assertEqual([q.path for q in server.requests][-1], "/api/pages/%d" % last)
                self.assertFalse(os.path.exists(os.path.join(self.tmp, name)))

    def test_other_answers_without_the_page_abort_with_their_status(self):
        cases = [
            ("a 500 with a JSON error", error_answer(500, "Server Error"),
             'the answer holds no page (status 500, message "Server Error")',
             'status 500, message "Server Error"'),
            ("a 429 with a JSON error", error_answer(429, "Too many requests"),
             'the answer holds no page (status 429, message "Too many requests")',
             'status 429, message "Too many requests"'),
            ("a 200 with an empty object", json_answer({}),
             "the answer holds no page (status 200)", "status 200"),
            ("another page", json_answer(page(7, 1, "p7")),
             "the answer holds page 7 instead", "status 200"),
        ]
        for name, answer, why, context in cases:
            with self.subTest(name):
                wiki = EarlierFilesFirst(os.path.join(self.tmp, name), 2, ["b/p1.html"],
                                         books=[book(1, "b")],
                                         pages=[page(i, 1, "p%d" % i, html="<p>%d</p>" % i)
                                                for i in range(1, 4)])
                wiki.page_answers[2] = answer
                server = self.serve(wiki)
                r = self.export(server, exportdir=name)
                self.assertPanic(r, 'page 2 "Page 2" could not be fetched: ' + why)
                self.assertEqual(r.stderr.split("\n")[2],
                                 'request: GET "%s/api/pages/2", %s' % (server.url, context))
                self.assertEqual(self.tree(os.path.join(self.tmp, name)),
                                 {"b/": None, "b/p1.html": b"<p>1</p>"})
