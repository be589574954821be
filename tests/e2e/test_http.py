"""The HTTP layer seen through the real binary: the exact bytes of its requests, gzip
answers, the redirect loop, credentials in the base URL, transport failures and TLS.

Most cases script only the first request (GET /api/books), so a failing run ends after
one pause; the harness checks that the token secret never shows in any output."""

import gzip
import json
import os
import re
import socket
import ssl
import struct
import subprocess
import sys
import threading

from harness import (E2ETestCase, Answer, Server, Wiki, book, page, json_answer, make_certs,
                     trusting, require, strace, tool_command, ID, SECRET, SYSTEM_BUNDLE,
                     TOOL_WRAPPER)
from test_transport import TOOL_VERSION

LIST = "/api/books?count=200&offset=0"
FORM = b"count=200&offset=0"
AUTH = "Token %s:%s" % (ID, SECRET)
UA = "User-Agent: folvane-export/%s\r\n" % TOOL_VERSION


def empty_list():
    return json_answer({"data": [], "total": 0})


def routes(table):
    """A handler answering the request targets (path and query) in `table`, each with an
    Answer or a function of the request; any other target gets an empty list."""
    def handler(req):
        answer = table.get(req.target)
        if callable(answer):
            answer = answer(req)
        return answer or empty_list()
    return handler


def redirect(status, location):
    headers = [] if location is None else [("Location", location)]
    return Answer(b"moved", status=status, headers=headers)


def raw_answer(head, body=b""):
    return Answer(raw=head.encode("latin-1") + body)


def gzip_answer(packed):
    return raw_answer("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: %d\r\n\r\n"
                      % len(packed), packed)


class TlsRecorder:
    """Stands in for a Server's SSL context to record, per connection, the TLS version,
    the application protocol chosen (the server offers h2 and http/1.1) and the SNI name."""

    def __init__(self, server):
        self.sessions = []
        self._ctx = server._ctx
        self._ctx.set_alpn_protocols(["h2", "http/1.1"])
        self._names = {}
        self._ctx.sni_callback = lambda sock, name, ctx: self._names.__setitem__(id(sock), name)
        self.resumed = 0  # handshakes that resumed an earlier TLS session
        server._ctx = self

    def wrap_socket(self, sock, **kw):
        tls = self._ctx.wrap_socket(sock, **kw)
        self.sessions.append((tls.version(), tls.selected_alpn_protocol(),
                              self._names.get(id(tls))))
        self.resumed += tls.session_reused
        return tls


# Runs inside a network namespace of its own, where port 80 is free: a scripted server on
# 127.0.0.1:80 answers every request with an empty list while the command runs. Prints the
# command's status and standard error and the raw requests as JSON.
PORT_80_PROBE = r'''
import json, subprocess, sys
sys.path.insert(0, sys.argv[1])
import harness
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
server = harness.Server(lambda req: harness.json_answer({"data": [], "total": 0}), port=80)
p = subprocess.run(sys.argv[2:], env=harness.TOOL_ENV, stdin=subprocess.DEVNULL,
                   capture_output=True, timeout=120)
print(json.dumps({"status": p.returncode, "stderr": p.stderr.decode("utf-8", "replace"),
                  "raw": [q.raw.decode("latin-1") for q in server.requests]}))
'''


class TestRequestForm(E2ETestCase):
    def test_list_and_page_requests(self):
        wiki = Wiki(books=[book(1, "b")], pages=[page(42, 1, "p", html="<p>42</p>")])
        server = self.serve(wiki)
        base = "http://localhost:%d" % server.port
        r = self.run_tool("-baseurl", base, "-tokenid", ID, "-tokensecret", SECRET)
        self.assertEqual(r.status, 0, r.stderr)
        host = "Host: localhost:%d\r\n" % server.port
        lists = [q for q in server.requests if q.path != "/api/pages/42"]
        self.assertEqual([q.target for q in lists], [
            "/api/books?count=200&offset=0", "/api/chapters?count=200&offset=0",
            "/api/pages?count=200&offset=0"])
        self.assertEqual(lists[0].raw, (
            "GET /api/books?count=200&offset=0 HTTP/1.1\r\n" + host + UA +
            "Accept-Encoding: gzip\r\nAuthorization: " + AUTH + "\r\n"
            "Content-Length: 18\r\n\r\ncount=200&offset=0").encode())
        [single] = [q for q in server.requests if q.path == "/api/pages/42"]
        self.assertEqual(single.raw, (
            "GET /api/pages/42 HTTP/1.1\r\n" + host + UA +
            "Accept-Encoding: gzip\r\nAuthorization: " + AUTH + "\r\n\r\n").encode())
        for q in server.requests:
            for absent in ("accept", "expect", "content-type", "transfer-encoding", "cookie",
                           "referer"):
                self.assertNotIn(absent, q.header_names(), q.target)
        # Each request on a connection of its own.
        self.assertEqual(len({q.conn_id for q in server.requests}), len(server.requests))
        self.assertEqual(self.tree(os.path.join(self.tmp, "page-export")),
                         {"b/": None, "b/p.html": b"<p>42</p>"})

    def test_query_and_fragment_of_the_base_url(self):
        # The parameters are the whole query: one written in the base URL is replaced,
        # and a fragment there is neither sent nor swallows the query.
        server = self.serve(lambda req: empty_list())
        for written in ("/wiki?lang=de", "/wiki#top", "/wiki?lang=de#top", "/wiki#top?lang=de"):
            with self.subTest(written):
                server.requests.clear()
                r = self.run_tool("-baseurl", server.url + written, "-tokenid", ID,
                                  "-tokensecret", SECRET)
                self.assertEqual(r.status, 0, r.stderr)
                self.assertEqual([q.target for q in server.requests],
                                 ["/wiki?count=200&offset=0"] * 3)
                self.assertEqual(server.requests[0].raw, (
                    "GET /wiki?count=200&offset=0 HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s"
                    "Accept-Encoding: gzip\r\nAuthorization: %s\r\nContent-Length: 18\r\n\r\n"
                    "count=200&offset=0" % (server.port, UA, AUTH)).encode())

    def test_host_carries_an_empty_port_as_written(self):
        require(self, "net")
        cmd = tool_command() + ["-baseurl", "http://127.0.0.1:/", "-tokenid", ID,
                                "-tokensecret", SECRET]
        p = subprocess.run(["unshare", "--net", sys.executable, "-c", PORT_80_PROBE,
                            os.path.dirname(os.path.abspath(__file__))] + cmd,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=180, check=True)
        got = json.loads(p.stdout)
        self.assertEqual(got["status"], 0, got["stderr"])
        self.assertEqual(len(got["raw"]), 3)
        self.assertEqual(got["raw"][0], (
            "GET %s HTTP/1.1\r\nHost: 127.0.0.1:\r\n%sAccept-Encoding: gzip\r\n"
            "Authorization: %s\r\nContent-Length: 18\r\n\r\ncount=200&offset=0" % (LIST, UA, AUTH)))

    def test_proxy_settings_in_the_environment_are_ignored(self):
        proxy = self.serve(lambda req: Answer(b"proxied", status=502))
        server = self.serve(Wiki(books=[book(1, "b")]))
        env = {name: proxy.url for name in ("http_proxy", "HTTP_PROXY", "https_proxy",
                                             "HTTPS_PROXY", "ALL_PROXY", "all_proxy")}
        r = self.run_tool("-baseurl", server.url, "-tokenid", ID, "-tokensecret", SECRET, env=env)
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(len(server.requests), 3)
        self.assertEqual(proxy.requests, [])

    def test_credentials_in_base_url_are_never_used(self):
        server = self.serve(Wiki(books=[book(1, "b")]))
        base = "http://reader:pa55word@127.0.0.1:%d" % server.port
        r = self.run_tool("-baseurl", base, "-tokenid", ID, "-tokensecret", SECRET)
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(len(server.requests), 3)
        for q in server.requests:
            self.assertEqual(q.header("Authorization"), AUTH)
            self.assertEqual(q.header("Host"), "127.0.0.1:%d" % server.port)
            self.assertNotIn(b"pa55word", q.raw)
            self.assertNotIn(b"reader", q.raw)

        # In a message the password shows as "***", and in a Referer not at all.
        server = self.serve(routes({LIST: redirect(302, "/next"), "/next": redirect(302, None)}))
        base = "http://reader:pa55word@127.0.0.1:%d" % server.port
        r = self.run_tool("-baseurl", base, "-tokenid", ID, "-tokensecret", SECRET)
        self.assertPanic(r, 'Get "http://reader:***@127.0.0.1:%d/next": '
                            '302 response missing Location header' % server.port)
        self.assertNotIn("pa55word", r.stderr)
        self.assertEqual(server.requests[1].header("Referer"),
                         "http://127.0.0.1:%d%s" % (server.port, LIST))
        self.assertNotIn(b"pa55word", server.requests[1].raw)


class TestGzip(E2ETestCase):
    def test_gzip_answers_are_inflated(self):
        html = ("<p>%s</p>\n" % ("Zeile ✓ " * 40)) * 30000  # about 10 MB
        books = json_answer({"data": [book(1, "b")], "total": 1}).body
        wiki = Wiki(books=[book(1, "b")], pages=[page(7, 1, "big", html=html)])
        # The book list in two gzip members, the page as one large member.
        half = len(books) // 2
        two_members = gzip.compress(books[:half]) + gzip.compress(books[half:])
        wiki.page_answers[7] = json_answer(page(7, 1, "big", html=html), gzip=True)

        def handler(req):
            if req.path == "/api/books":
                return gzip_answer(two_members)
            return wiki(req)
        server = self.serve(handler)
        r = self.export(server)
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(r.stdout.count("Fetched 1 books\n"), 1)
        with open(os.path.join(self.tmp, "page-export", "b", "big.html"), "rb") as f:
            self.assertEqual(f.read(), html.encode())

    def test_broken_gzip_fails_the_read(self):
        good = gzip.compress(b'{"data": [], "total": 0}')
        crc_flipped = good[:-8] + bytes([good[-8] ^ 1]) + good[-7:]
        size_wrong = good[:-4] + struct.pack("<I", 99)
        cases = [
            ("cut short", good[:-5], "gzip: unexpected end of stream"),
            ("only a header", good[:10], "gzip: unexpected end of stream"),
            ("bad CRC", crc_flipped, "gzip: invalid checksum"),
            ("bad size", size_wrong, "gzip: invalid checksum"),
            ("trailing garbage", good + b"garbage!", "gzip: invalid header"),
            ("not gzip at all", b'{"data": [], "total": 0}', "gzip: invalid header"),
        ]
        for name, packed, cause in cases:
            with self.subTest(name):
                server = self.serve(routes({LIST: gzip_answer(packed)}))
                r = self.export(server)
                # A body that does not inflate is a failed read: the cause alone.
                self.assertPanic(r, cause)
                self.assertEqual(len(server.requests), 1)

    def test_empty_gzip_body_is_an_empty_answer(self):
        # Nothing to inflate: the JSON reader, not the inflater, refuses the empty body.
        server = self.serve(routes({LIST: gzip_answer(b"")}))
        r = self.export(server)
        self.assertPanic(r, "unexpected end of JSON input")


class TestRedirects(E2ETestCase):
    def run_list(self, server, base=None):
        return self.run_tool("-baseurl", base or server.url, "-tokenid", ID, "-tokensecret", SECRET)

    def test_see_other_becomes_get_without_body(self):
        for status in (301, 302, 303):
            with self.subTest(status):
                server = self.serve(routes({LIST: redirect(status, "/moved?x=1")}))
                r = self.run_list(server)
                self.assertEqual(r.status, 0, r.stderr)
                first, second = server.requests[:2]
                self.assertEqual(first.body, FORM)
                self.assertEqual(second.raw, (
                    "GET /moved?x=1 HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s"
                    "Accept-Encoding: gzip\r\nAuthorization: %s\r\nReferer: %s%s\r\n\r\n"
                    % (server.port, UA, AUTH, server.url, LIST)).encode())
                self.assertNotEqual(first.conn_id, second.conn_id)
                self.assertEqual(r.stdout.split("\n")[1], "Fetched 0 books")

    def test_temporary_redirect_keeps_method_and_body(self):
        for status in (307, 308):
            with self.subTest(status):
                server = self.serve(routes({LIST: redirect(status, "/again")}))
                r = self.run_list(server)
                self.assertEqual(r.status, 0, r.stderr)
                second = server.requests[1]
                self.assertEqual((second.method, second.target), ("GET", "/again"))
                self.assertEqual(second.body, FORM)
                self.assertEqual(second.header("Content-Length"), "18")
                self.assertEqual(second.header("Authorization"), AUTH)

    def test_missing_location(self):
        for status, location in ((301, None), (302, None), (303, None), (302, "")):
            with self.subTest(status=status, location=location):
                server = self.serve(routes({LIST: redirect(status, location)}))
                r = self.run_list(server)
                self.assertPanic(r, 'Get "%s%s": %d response missing Location header'
                                 % (server.url, LIST, status))
        # 307 and 308 without Location are the answer itself.
        for status, location in ((307, None), (308, None), (307, "")):
            with self.subTest(status=status, location=location):
                answer = json_answer({"data": [book(1, "b")], "total": 1}, status=status,
                                     headers=[] if location is None else [("Location", location)])
                server = self.serve(routes({LIST: answer}))
                r = self.run_list(server)
                self.assertEqual(r.status, 0, r.stderr)
                self.assertIn("Fetched 1 books\n", r.stdout)
                self.assertEqual(server.requests[1].path, "/api/chapters")

    def test_at_most_ten_requests(self):
        def hop(req):
            n = int(req.path[3:]) if req.path.startswith("/r/") else 0
            return redirect(302 if n % 2 else 307, "/r/%d" % (n + 1))
        server = self.serve(lambda req: hop(req) if req.path.startswith(("/r/", "/api/books"))
                            else empty_list())
        r = self.run_list(server)
        self.assertPanic(r, 'Get "%s/r/9": stopped after 10 redirects' % server.url)
        self.assertEqual([q.path for q in server.requests],
                         ["/api/books"] + ["/r/%d" % n for n in range(1, 10)])

        # Nine redirects and an answer: ten requests, which is allowed.
        table = {LIST: redirect(302, "/r/1")}
        table.update({"/r/%d" % n: redirect(302, "/r/%d" % (n + 1)) for n in range(1, 9)})
        server = self.serve(routes(table))
        r = self.run_list(server)
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(server.requests[9].path, "/r/9")

    def test_location_forms_resolve_against_the_current_url(self):
        server = self.serve(lambda req: chain.get(req.target, empty_list)())
        port = server.port
        chain = {
            LIST: lambda: redirect(302, "../x/a"),
            "/x/a": lambda: redirect(302, "b?q=1"),
            "/x/b?q=1": lambda: redirect(302, "?q=2"),
            "/x/b?q=2": lambda: redirect(302, "//127.0.0.1:%d/y/./c/../d#frag" % port),
            "/y/d": lambda: redirect(307, "#only-a-fragment") if len(server.requests) < 6
            else redirect(308, "http://127.0.0.1:%d/z" % port),
        }
        r = self.run_list(server)
        self.assertEqual(r.status, 0, r.stderr)
        got = [(q.target, q.header("Referer")) for q in server.requests[:7]]
        prefix = "http://127.0.0.1:%d" % port
        self.assertEqual(got, [
            (LIST, None),
            ("/x/a", prefix + LIST),
            ("/x/b?q=1", prefix + "/x/a"),
            ("/x/b?q=2", prefix + "/x/b?q=1"),
            ("/y/d", prefix + "/x/b?q=2"),
            ("/y/d", prefix + "/y/d"),
            ("/z", prefix + "/y/d"),
        ])

    def test_authorization_follows_only_the_same_site(self):
        other = self.serve(lambda req: empty_list())
        cases = [
            # (name, base host, chain of Locations, Authorization present on each request)
            ("same host and port", "127.0.0.1", ["http://127.0.0.1:{p}/x"], [True, True]),
            ("subdomain", "localhost", ["http://api.localhost:{p}/x", "http://v2.api.localhost:{p}/y"],
             [True, True, True]),
            ("other host", "127.0.0.1", ["http://localhost:{p}/x"], [True, False]),
            ("parent domain", "api.localhost", ["http://localhost:{p}/x"], [True, False]),
            ("other port", "127.0.0.1", ["http://127.0.0.1:{q}/x"], [True, False]),
            # Each hop is judged against the one before it, and a dropped token stays dropped.
            ("sibling of the previous host", "localhost",
             ["http://api.localhost:{p}/x", "http://other.localhost:{p}/y"], [True, True, False]),
            ("same host after another", "127.0.0.1",
             ["http://localhost:{p}/x", "http://localhost:{p}/y"], [True, False, False]),
        ]
        for name, host, locations, expected in cases:
            with self.subTest(name):
                seen = []

                def handler(req, seen=seen, locations=locations):
                    if len(seen) > len(locations):
                        return empty_list()  # the rest of the run
                    seen.append(req)
                    if len(seen) <= len(locations):
                        return redirect(302, locations[len(seen) - 1].format(
                            p=server.port, q=other.port))
                    return empty_list()
                other.handler = handler
                server = self.serve(handler)
                r = self.run_list(server, "http://%s:%d" % (host, server.port))
                self.assertEqual(r.status, 0, r.stderr)
                self.assertEqual([q.header("Authorization") == AUTH for q in seen], expected)
                for q in seen[1:]:
                    self.assertIsNotNone(q.header("Referer"))

    def test_target_with_another_scheme(self):
        server = self.serve(routes({LIST: redirect(301, "ftp://127.0.0.1/file")}))
        r = self.run_list(server)
        self.assertPanic(r, 'Get "ftp://127.0.0.1/file": unsupported protocol scheme "ftp"')
        self.assertEqual(len(server.requests), 1)


_HELD = []


def closed_port():
    """A port that refuses connections: bound and never listened on, and held for the rest
    of the test process, so that no test running beside it can take it meanwhile."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    _HELD.append(s)
    return s.getsockname()[1]


class ResettingServer:
    """Reads a request and resets the connection instead of answering."""

    def __init__(self):
        self._sock = socket.socket()
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(4)
        self.port = self._sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        try:
            conn, _ = self._sock.accept()
        except OSError:
            return
        conn.recv(65536)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()

    def close(self):
        self._sock.close()


class TestFailures(E2ETestCase):
    def run_list(self, base):
        return self.run_tool("-baseurl", base, "-tokenid", ID, "-tokensecret", SECRET)

    def test_base_urls_that_cannot_be_used(self):
        server = self.serve(lambda req: empty_list())
        p = server.port
        cases = [
            ("127.0.0.1:%d" % p,
             'Get "127.0.0.1:%d%s": unsupported protocol scheme ""' % (p, LIST)),
            ("ftp://127.0.0.1:%d" % p,
             'Get "ftp://127.0.0.1:%d%s": unsupported protocol scheme "ftp"' % (p, LIST)),
            ("http://u:secretpw@[::1", 'parse "http://u:***@[::1%s": Bad IPv6 address' % LIST),
            ("http://127.0.0.1:99999",
             'parse "http://127.0.0.1:99999%s": Port number was not a decimal number '
             'between 0 and 65535' % LIST),
        ]
        for base, message in cases:
            with self.subTest(base):
                r = self.run_list(base)
                self.assertPanic(r, message)
                self.assertNotIn("secretpw", r.stderr)
        self.assertEqual(server.requests, [])

    def test_token_with_a_line_break_is_refused_unsent(self):
        server = self.serve(lambda req: empty_list())
        for tokenid, secret in ((ID + "\r\nX-Forged: 1", SECRET), (ID, SECRET + "\nX-Forged: 1"),
                                (ID, SECRET + "\r")):
            with self.subTest(tokenid=tokenid, secret=secret):
                r = self.run_tool("-baseurl", server.url, "-tokenid", tokenid,
                                  "-tokensecret", secret)
                self.assertPanic(r, 'Get "%s%s": invalid header field value for "Authorization"'
                                 % (server.url, LIST))
                self.assertNotIn("X-Forged", r.stderr)
        self.assertEqual(server.requests, [])

    def test_transport_failures(self):
        port = closed_port()
        r = self.run_list("http://127.0.0.1:%d" % port)
        self.assertPanic(r)
        self.assertRegex(r.panic_line(), r'^panic: Get "http://127\.0\.0\.1:%d%s": Failed to connect '
                         r"to 127\.0\.0\.1 port %d after \d+ ms: Couldn't connect to server$"
                         % (port, re.escape(LIST), port))

        # A body that cannot be read to its end fails with the cause alone; an answer
        # that never came names the request.
        cases = [
            ("cut-short body", raw_answer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", b"x" * 10),
             "transfer closed with 90 bytes remaining to read"),
            ("broken chunked encoding",
             raw_answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", b"5\r\nab"),
             "transfer closed with outstanding read data remaining"),
            ("bad chunk size",
             raw_answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", b"zz\r\nabc\r\n0\r\n\r\n"),
             "Illegal or missing hexadecimal sequence in chunked-encoding"),
            ("reset mid-answer",
             Answer(raw=b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nxy", reset=True),
             "Recv failure: Connection reset by peer"),
            ("no answer at all", Answer(raw=b""), 'Get "{url}": Empty reply from server'),
        ]
        for name, answer, message in cases:
            with self.subTest(name):
                server = self.serve(routes({LIST: answer}))
                r = self.run_list(server.url)
                self.assertPanic(r, message.format(url=server.url + LIST))

        resetting = ResettingServer()
        self.addCleanup(resetting.close)
        r = self.run_list("http://127.0.0.1:%d" % resetting.port)
        self.assertPanic(r, contains="Connection reset by peer")
        self.assertTrue(r.panic_line().startswith(
            'panic: Get "http://127.0.0.1:%d%s": ' % (resetting.port, LIST)), r.stderr)


class TestTls(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.certs = make_certs(os.path.join(self.tmp, "certs"))

    def run_list(self, base, **kw):
        return self.run_tool("-baseurl", base, "-tokenid", ID, "-tokensecret", SECRET, **kw)

    def test_untrusted_certificates_are_refused(self):
        c = self.certs
        cases = [
            ("self-signed", (c["self_signed_cert"], c["self_signed_key"]),
             "SSL certificate problem: self-signed certificate"),
            ("unknown CA", (c["cert"], c["key"]),
             "SSL certificate problem: unable to get local issuer certificate"),
        ]
        for name, tls, cause in cases:
            with self.subTest(name):
                server = self.serve(lambda req: empty_list(), tls=tls)
                r = self.run_list(server.url)
                self.assertPanic(r, 'Get "%s%s": %s' % (server.url, LIST, cause))
                self.assertEqual(server.requests, [])

    def test_trusted_server_behaves_like_plain_http(self):
        require(self, "mount")
        c = self.certs
        wiki = Wiki(books=[book(1, "b")], pages=[page(42, 1, "p", html="<p>sicher</p>")])
        server = self.serve(wiki, tls=(c["cert"], c["key"]))
        recorder = TlsRecorder(server)
        base = "https://localhost:%d" % server.port
        r = self.run_list(base, wrap=trusting(c["ca"]))
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(self.tree(os.path.join(self.tmp, "page-export")),
                         {"b/": None, "b/p.html": b"<p>sicher</p>"})
        self.assertEqual(server.requests[0].raw, (
            "GET %s HTTP/1.1\r\nHost: localhost:%d\r\n%sAccept-Encoding: gzip\r\n"
            "Authorization: %s\r\nContent-Length: 18\r\n\r\ncount=200&offset=0"
            % (LIST, server.port, UA, AUTH)).encode())
        self.assertEqual(len(recorder.sessions), 4)
        for version, alpn, sni in recorder.sessions:
            self.assertIn(version, ("TLSv1.2", "TLSv1.3"))
            self.assertIsNone(alpn)  # no ALPN offered, so no HTTP/2
            self.assertEqual(sni, "localhost")

        # By IP address: verified against the certificate's IP entry, and no SNI.
        recorder.sessions.clear()
        r = self.run_list(server.url, wrap=trusting(c["ca"]))
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual([s[2] for s in recorder.sessions], [None] * 4)

    def test_trusted_tls_versions_and_downgrading_redirect(self):
        require(self, "mount")
        c = self.certs
        plain = self.serve(lambda req: empty_list())
        server = self.serve(routes({LIST: redirect(302, "http://localhost:%d/plain" % plain.port)}),
                            tls=(c["cert"], c["key"]))
        server._ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        recorder = TlsRecorder(server)
        r = self.run_list("https://localhost:%d" % server.port, wrap=trusting(c["ca"]))
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(recorder.sessions[0][0], "TLSv1.2")
        # From https to http: no Referer, and the token stays behind.
        moved = plain.requests[0]
        self.assertEqual(moved.target, "/plain")
        self.assertIsNone(moved.header("Referer"))
        self.assertIsNone(moved.header("Authorization"))

    def test_trust_store_is_read_once_per_run(self):
        # Reading the system's store costs tens of milliseconds; a run reads it once, however
        # many requests it makes, and still opens a new connection and session for each.
        if TOOL_WRAPPER:
            self.skipTest("needs a native build")
        require(self, "mount", "strace")
        c = self.certs
        wiki = Wiki(books=[book(1, "b")], pages=[page(n, 1, "p%d" % n) for n in range(1, 5)])
        server = self.serve(wiki, tls=(c["cert"], c["key"]))
        recorder = TlsRecorder(server)
        trace = os.path.join(self.tmp, "opens.txt")
        tracer, env = strace(trace, "open,openat")
        r = self.run_list("https://localhost:%d" % server.port,
                          wrap=lambda cmd: trusting(c["ca"])(tracer + cmd), env=env)
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(len(server.requests), 7)  # three lists and four pages
        self.assertEqual(len({q.conn_id for q in server.requests}), 7)
        self.assertEqual(len(recorder.sessions), 7)
        self.assertEqual(recorder.resumed, 0)
        with open(trace) as f:
            opens = [line for line in f if '"%s"' % SYSTEM_BUNDLE in line]
        self.assertEqual(len(opens), 1, opens)

    def test_roots_from_the_bundle_file_and_the_folder(self):
        # The roots are the system's CA bundle file and its folder of certificates named by
        # subject hash, which is searched when the bundle lacks the issuer.
        require(self, "mount")
        c = self.certs
        ca_hash = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", c["ca"]],
                                 check=True, capture_output=True, text=True).stdout.strip()
        folder = os.path.dirname(SYSTEM_BUNDLE)
        cases = [
            ("an empty bundle", 'mount --bind /dev/null %s' % SYSTEM_BUNDLE,
             "error setting certificate file: " + SYSTEM_BUNDLE),
            ("no bundle", "mount -t tmpfs none %s" % folder,
             "error setting certificate file: " + SYSTEM_BUNDLE),
            ("the CA only in the folder",
             'mount -t tmpfs none %s && cp "$1" %s && cp "$0" %s/%s.0'
             % (folder, SYSTEM_BUNDLE, folder, ca_hash), None),
        ]
        server = self.serve(Wiki(books=[book(1, "b")]), tls=(c["cert"], c["key"]))
        base = "https://localhost:%d" % server.port
        for name, setup, cause in cases:
            with self.subTest(name):
                del server.requests[:]
                # The bundle in the last case holds another CA only.
                wrap = lambda cmd: ["unshare", "--mount", "sh", "-c", setup + ' && shift && exec "$@"',
                                    c["ca"], c["self_signed_cert"]] + cmd
                r = self.run_list(base, wrap=wrap)
                if cause is None:
                    self.assertEqual(r.status, 0, r.stderr)
                    self.assertEqual(len(server.requests), 3)
                else:
                    self.assertPanic(r, 'Get "%s%s": %s' % (base, LIST, cause))
                    self.assertEqual(server.requests, [])

    def test_certificate_naming_the_host_in_its_common_name_only_is_refused(self):
        require(self, "mount")
        c = self.certs
        cases = [
            ("localhost", c["cn_only_cert"], "hostname mismatch"),
            ("127.0.0.1", c["cn_only_ip_cert"], "IP address mismatch"),
        ]
        for host, cert, cause in cases:
            with self.subTest(host):
                server = self.serve(lambda req: empty_list(), tls=(cert, c["key"]))
                base = "https://%s:%d" % (host, server.port)
                r = self.run_list(base, wrap=trusting(c["ca"]))
                self.assertPanic(r, 'Get "%s%s": SSL certificate problem: %s' % (base, LIST, cause))
                self.assertEqual(server.requests, [])

    def test_certificate_for_another_name_is_refused(self):
        require(self, "mount")
        c = self.certs
        server = self.serve(lambda req: empty_list(), tls=(c["wrong_name_cert"], c["wrong_name_key"]))
        base = "https://localhost:%d" % server.port
        r = self.run_list(base, wrap=trusting(c["ca"]))
        self.assertPanic(r, 'Get "%s%s": SSL: no alternative certificate subject name matches '
                            "target host name 'localhost'" % (base, LIST))
        self.assertEqual(server.requests, [])
