"""Faults in the middle of an export: each ends in one clear "panic: " line and status 2,
with every file written before it intact (the harness checks the token never shows)."""

import gzip
import os

from harness import E2ETestCase, EarlierFilesFirst, book, page, json_answer, Answer, make_certs

FIRST = {"b/p1.html": b"<p>one</p>", "b/p2.md": "# zwei ✓".encode()}


class TestFaults(E2ETestCase):
    def wiki(self):
        """Pages 1 and 2 export fine; page 3 gets whatever answer a test scripts, once
        the files of pages 1 and 2 are on disk."""
        return EarlierFilesFirst(
            os.path.join(self.tmp, "page-export"), 3, FIRST, books=[book(1, "b")],
            pages=[page(1, 1, "p1", html="<p>one</p>"), page(2, 1, "p2", markdown="# zwei ✓"),
                   page(3, 1, "p3", html="three")])

    def assertEarlierFilesIntact(self):
        tree = self.tree(os.path.join(self.tmp, "page-export"))
        for rel, content in FIRST.items():
            self.assertEqual(tree.get(rel), content, rel)
        self.assertNotIn("b/p3.html", tree)

    def run_with_page3(self, answer, contains):
        wiki = self.wiki()
        wiki.page_answers[3] = answer
        server = self.serve(wiki)
        r = self.export(server)
        self.assertPanic(r, contains=contains)
        self.assertEarlierFilesIntact()
        return r

    def test_broken_answers(self):
        body = json_answer(page(3, 1, "p3", html="three")).body
        packed = gzip.compress(body)
        bad_crc = packed[:-8] + bytes([packed[-8] ^ 0xFF]) + packed[-7:]
        cases = [
            ("closed mid-answer",
             Answer(raw=b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + body[:20]),
             "transfer closed"),
            ("broken chunked encoding",
             Answer(raw=b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"),
             "chunked"),
            ("corrupt gzip",
             Answer(raw=b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: %d\r\n\r\n"
                    % len(bad_crc) + bad_crc), "gzip"),
            ("redirect loop", Answer(status=302, headers=[("Location", "/api/pages/3")]),
             "stopped after 10 redirects"),
            ("refused connection", Answer(status=302, headers=[("Location", "http://127.0.0.1:1/x")]),
             "127.0.0.1:1"),
            ("a name that is not a string", json_answer(page(3, 1, "p3", name=5)),
             'cannot decode number 5 into Page field "name": want a string'),
            ("host that does not resolve",
             Answer(status=302, headers=[("Location", "http://no-such-host.invalid/x")]),
             "no-such-host.invalid"),
        ]
        for name, answer, contains in cases:
            with self.subTest(name):
                os.system("rm -rf '%s'" % os.path.join(self.tmp, "page-export"))
                r = self.run_with_page3(answer, contains)
                self.assertEqual(r.stderr.count("panic: "), 1)

    def test_huge_html_error_page_where_json_was_expected(self):
        html = b"<html><body>" + b"<p>Internal Server Error</p>\n" * (50 * 1024 * 1024 // 29) + b"</body></html>"
        r = self.run_with_page3(Answer(html, status=500, headers=[("Content-Type", "text/html")]),
                                "invalid character")
        self.assertLess(len(r.panic_line()), 300)

    def test_self_signed_server_on_a_redirect(self):
        certs = make_certs(self.tmp + "/certs")
        tls = self.serve(lambda req: json_answer(page(3, 1, "p3", html="three")),
                         tls=(certs["self_signed_cert"], certs["self_signed_key"]))
        self.run_with_page3(Answer(status=302, headers=[("Location", tls.url + "/api/pages/3")]),
                            "certificate")

    def test_slow_server_is_waited_for(self):
        wiki = self.wiki()
        wiki.page_answers[3] = json_answer(page(3, 1, "p3", html="three"), delay=3)
        server = self.serve(wiki)
        r = self.export(server)
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(self.tree(os.path.join(self.tmp, "page-export"))["b/p3.html"], b"three")
