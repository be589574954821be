"""Transport faults that must not pass as answers, the Host header after a redirect, the
User-Agent, TCP keepalive on a connection whose peer goes silent, and a later null "data".

Each case scripts the first request (GET /api/books); the rest of the run gets empty lists."""

import json
import os
import re
import struct
import subprocess
import sys
import threading
import unittest
import zlib

import harness
from harness import E2ETestCase, Answer, book, page, json_answer, ID, SECRET

LIST = "/api/books?count=200&offset=0"

with open(os.path.join(os.path.dirname(__file__), "..", "..", "CMakeLists.txt")) as f:
    TOOL_VERSION = re.search(r"project\([^)]*VERSION ([0-9.]+)", f.read()).group(1)


def first_request_gets(answer):
    """A handler: `answer` for the book list, empty lists for everything else."""
    def handler(req):
        if req.target == LIST:
            return answer(req) if callable(answer) else answer
        return json_answer({"data": [], "total": 0})
    return handler


def headers_of(total_kb, line_kb=1):
    """A header block of about `total_kb` KB in lines of `line_kb` KB, with its end."""
    lines = [b"X-Filler-%d: %s\r\n" % (n, b"a" * (line_kb * 1024 - 20))
             for n in range(total_kb // line_kb)]
    return b"HTTP/1.1 200 OK\r\n" + b"".join(lines) + b"Content-Length: 2\r\n\r\n"


MIB = 1 << 20
GIB = 1 << 30
NOT_NATIVE = bool(harness.TOOL_WRAPPER) or any(k.endswith("SAN_OPTIONS") for k in harness.TOOL_ENV)


def gzip_of_zeros(mib):
    """A valid gzip stream of `mib` MiB of zero bytes, made without holding them: one MiB
    deflated after a full flush is a self-contained piece, repeated (about 1 KB a MiB)."""
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    piece = c.compress(bytes(MIB)) + c.flush(zlib.Z_FULL_FLUSH)
    crc, zeros = 0, bytes(MIB)
    for _ in range(mib):
        crc = zlib.crc32(zeros, crc)
    return (b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff" + piece * mib + c.flush() +
            struct.pack("<II", crc, (mib * MIB) & 0xFFFFFFFF))


def body_read_failure(server, cause):
    """The abort of an answer to the first request whose body could not be read: the cause
    alone (the context line after it names the request)."""
    return cause


def chunked(*pieces):
    return b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces)


class TestOversizedAnswers(E2ETestCase):
    """Answers built to exhaust memory: each ends in the abort of a body that could not be
    read, after the first request, with the tool's peak memory (as the kernel counted it)
    bounded by the 1 GiB limit on a body rather than by what the server sends."""

    def run_list(self, server):
        return self.run_tool_peak("-baseurl", server.url, "-tokenid", ID, "-tokensecret", SECRET)

    @unittest.skipIf(NOT_NATIVE, "needs the native process: under an emulator or a sanitizer "
                                 "runtime (whose shadow memory would multiply the 1 GiB) the peak "
                                 "is not the tool's")
    def test_bodies_past_1_gib(self):
        bomb = gzip_of_zeros(GIB // MIB + 1)  # about 1 MB on the wire
        self.assertLess(len(bomb), 2 * MIB)
        zeros = bytes(MIB)
        cases = [
            ("gzip bomb",
             lambda: Answer(raw=b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n"
                            b"Content-Length: %d\r\n\r\n%s" % (len(bomb), bomb)),
             "gzip: the body inflates to more than 1 GiB"),
            ("plain body with its length",
             lambda: Answer(raw=b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (GIB + 1),
                            more=(zeros for _ in range(GIB // MIB + 1))),
             "the answer's body is larger than 1 GiB"),
            ("chunked plain body",
             lambda: Answer(raw=b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                            more=(chunked(zeros) for _ in range(GIB // MIB + 1))),
             "the answer's body is larger than 1 GiB"),
        ]
        for name, answer, cause in cases:
            with self.subTest(name):
                server = self.serve(first_request_gets(lambda req: answer()))
                r, peak = self.run_list(server)
                self.assertPanic(r, body_read_failure(server, cause))
                self.assertEqual([q.target for q in server.requests], [LIST])
                if peak is not None:
                    self.assertLess(peak, 1.5 * GIB)

    def test_trailer_lines_count_against_the_header_limit(self):
        body = b'{"data":[],"total":0}'
        head = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body) + b"0\r\n"
        cases = [
            ("100 MB of 8-byte lines", b"X-T: ab\r\n"),
            ("lines that start like a status line", b"HTTP/1.1: x\r\n"),
        ]
        for name, line in cases:
            with self.subTest(name):
                flood = (line * 8192 for _ in range(100 * MIB // (8192 * len(line))))
                server = self.serve(first_request_gets(lambda req: Answer(raw=head, more=flood)))
                r, peak = self.run_list(server)
                self.assertPanic(r, body_read_failure(
                    server, "the answer's header block and trailers are larger than 100 KB"))
                self.assertEqual([q.target for q in server.requests], [LIST])
                if peak is not None:
                    self.assertLess(peak, 64 * MIB)
        # A few trailers, with the header block under the limit, end an answer like any other;
        # so does one after an interim 1xx answer, whose block does not count.
        trailers = b"".join(b"X-Trailer-%d: %s\r\n" % (n, b"t" * 1000) for n in range(60))
        early = b"HTTP/1.1 103 Early Hints\r\n" + b"".join(
            b"Link: </%d>; %s\r\n" % (n, b"h" * 1000) for n in range(60)) + b"\r\n"
        for name, raw in [("trailers", head + trailers + b"\r\n"),
                          ("after a 103", early + head + trailers + b"\r\n")]:
            with self.subTest(name):
                server = self.serve(first_request_gets(Answer(raw=raw)))
                r, _ = self.run_list(server)
                self.assertEqual(r.status, 0, r.stderr)
                self.assertIn("Fetched 0 books\n", r.stdout)


class TestTransport(E2ETestCase):
    def run_list(self, server, base=None):
        return self.run_tool("-baseurl", base or server.url, "-tokenid", ID, "-tokensecret", SECRET)

    def test_answers_cut_inside_the_header_block_are_failed_requests(self):
        cases = [
            ("a 200 cut in a header", b"HTTP/1.1 200 OK\r\nContent-Ty"),
            ("a 200 cut after its status line", b"HTTP/1.1 200 OK\r\n"),
            ("a 302 cut before its Location", b"HTTP/1.1 302 Found\r\nX-A: b\r\nLocati"),
            ("a 302 cut after its Location", b"HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Len"),
        ]
        for name, raw in cases:
            with self.subTest(name):
                server = self.serve(first_request_gets(Answer(raw=raw)))
                r = self.run_list(server)
                self.assertPanic(r, 'Get "%s%s": connection closed inside the answer\'s header '
                                    'block' % (server.url, LIST))
                self.assertEqual([q.target for q in server.requests], [LIST])

    def test_header_block_over_100_kb_is_refused_by_name(self):
        cases = [
            ("many lines", headers_of(120)),
            ("one line of 200 KB", headers_of(200, line_kb=200)),
        ]
        for name, head in cases:
            with self.subTest(name):
                server = self.serve(first_request_gets(Answer(raw=head + b"{}")))
                r = self.run_list(server)
                self.assertPanic(r, 'Get "%s%s": the answer\'s header block is larger than '
                                    '100 KB' % (server.url, LIST))
        # Just under the limit is an answer like any other.
        body = b'{"data":[],"total":0}'
        head = headers_of(98).replace(b"Content-Length: 2", b"Content-Length: %d" % len(body))
        server = self.serve(first_request_gets(Answer(raw=head + body)))
        r = self.run_list(server)
        self.assertEqual(r.status, 0, r.stderr)
        self.assertIn("Fetched 0 books\n", r.stdout)

    def test_host_after_a_redirect_is_the_location_as_written(self):
        server = self.serve(lambda req: chain.get(req.path, lambda: json_answer(
            {"data": [], "total": 0}))())
        p = server.port
        chain = {
            "/api/books": lambda: Answer(status=302, headers=[
                ("Location", "http://2130706433:%d/x" % p)]),
            "/x": lambda: Answer(status=302, headers=[("Location", "/y")]),
            "/y": lambda: Answer(status=307, headers=[("Location", "//LOCALHOST:%d/z#f" % p)]),
        }
        r = self.run_list(server)
        self.assertEqual(r.status, 0, r.stderr)
        got = [(q.path, q.header("Host")) for q in server.requests[:4]]
        self.assertEqual(got, [
            ("/api/books", "127.0.0.1:%d" % p),
            ("/x", "2130706433:%d" % p),
            ("/y", "2130706433:%d" % p),  # a relative Location keeps the host as written
            ("/z", "LOCALHOST:%d" % p),
        ])

    def test_every_request_names_the_tool_and_its_version(self):
        server = self.serve(harness.Wiki(books=[book(1, "b")],
                                         pages=[page(3, 1, "p", html="<p>x</p>")]))
        r = self.run_list(server)
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(len(server.requests), 4)
        for q in server.requests:
            self.assertEqual(q.header("User-Agent"), "folvane-export/" + TOOL_VERSION, q.target)

    @unittest.skipIf(getattr(harness, "TOOL_WRAPPER", None), "needs the native process")
    def test_a_host_name_is_looked_up_without_a_thread_of_its_own(self):
        # A name that resolves to an IPv6 and an IPv4 address; the server listens on the
        # second only, so the first is refused and the next one tried. The run starts as many
        # threads as one that names the server by its IP address (the signal thread, and
        # any of a sanitizer's runtime): none for the lookups. Its three requests, well
        # within a minute, ask the resolver once.
        harness.require(self, "mount", "/etc/hosts", "strace")
        hosts = os.path.join(self.tmp, "hosts")
        with open(hosts, "w") as f:
            f.write("::1 wiki.folvane.test\n127.0.0.1 wiki.folvane.test\n")
        server = self.serve(harness.Wiki(books=[book(1, "b")]))
        threads, lookups = {}, {}
        for base in ("http://Wiki.Folvane.test:%d" % server.port, server.url):
            trace = os.path.join(self.tmp, "threads.txt")
            tracer, env = harness.strace(trace, "clone,clone3,open,openat")
            r = self.run_tool(
                "-baseurl", base, "-tokenid", ID, "-tokensecret", SECRET, env=env,
                wrap=lambda cmd: ["unshare", "--mount", "sh", "-c",
                                  'mount --bind "$0" /etc/hosts && exec "$@"', hosts] + tracer + cmd)
            self.assertEqual(r.status, 0, r.stderr)
            with open(trace) as f:
                lines = f.read().splitlines()
            threads[base] = sum(1 for line in lines if "CLONE_THREAD" in line)
            lookups[base] = sum(1 for line in lines if '"/etc/hosts"' in line)
        self.assertEqual([q.header("Host") for q in server.requests[:3]],
                         ["Wiki.Folvane.test:%d" % server.port] * 3)
        self.assertEqual(len(server.requests), 6)
        self.assertEqual(len(set(threads.values())), 1, threads)
        self.assertEqual(list(lookups.values()), [1, 0])

    def test_a_later_null_data_keeps_the_records_before_it(self):
        listed = '{"data":[%s],"total":1,"data":null}'
        wiki = harness.Wiki(books=[book(1, "b")], pages=[page(3, 1, "p", html="<p>x</p>")])
        body = listed % json.dumps(book(1, "b"))
        server = self.serve(lambda req: json_answer(body) if req.path == "/api/books" else wiki(req))
        r = self.run_list(server)
        self.assertEqual(r.status, 0, r.stderr)
        self.assertIn("Fetched 1 books\n", r.stdout)
        self.assertEqual(self.tree(os.path.join(self.tmp, "page-export")),
                         {"b/": None, "b/p.html": b"<p>x</p>"})

    @unittest.skipIf(getattr(harness, "TOOL_WRAPPER", None), "needs the native process")
    def test_keepalive_is_on_while_the_server_withholds_its_answer(self):
        release = threading.Event()
        arrived = threading.Event()

        def withhold(req):
            arrived.set()
            release.wait(60)
            return json_answer({"data": [], "total": 0})
        server = self.serve(first_request_gets(withhold))
        proc = subprocess.Popen([harness.BIN, "-baseurl", server.url, "-tokenid", ID,
                                 "-tokensecret", SECRET], cwd=self.tmp, env=harness.TOOL_ENV,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        try:
            self.assertTrue(arrived.wait(30), "no request arrived")
            # The tool's end of the connection: from its own port to the server's.
            ss = subprocess.run(["ss", "-tnoeH", "state", "established",
                                 "dst", "127.0.0.1:%d" % server.port],
                                stdout=subprocess.PIPE, text=True, check=True).stdout
            self.assertEqual(len(ss.strip().splitlines()), 1, ss)
            timer = re.search(r"timer:\(keepalive,([0-9.]+)(ms|sec),0\)", ss)
            self.assertIsNotNone(timer, ss)
            seconds = float(timer.group(1)) / (1000 if timer.group(2) == "ms" else 1)
            self.assertTrue(0 < seconds <= 15, ss)
        finally:
            release.set()
            out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0, err)
        self.assertNotIn(SECRET.encode(), out + err)


# Runs inside a network namespace of its own: a server on that namespace's loopback takes
# the tool's first request and never answers, and then the loopback goes down, so the
# server's end vanishes without a reset, as behind a power cut. One unanswered keepalive
# probe (this namespace's tcp_keepalive_probes) ends the connection: about 15 s idle plus
# 15 s for the probe. Prints the port and the tool's status and standard error as JSON.
DEAD_PEER = r'''
import json, socket, subprocess, sys, threading
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
with open("/proc/sys/net/ipv4/tcp_keepalive_probes", "w") as f:
    f.write("1")
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(4)
port = srv.getsockname()[1]
arrived = threading.Event()
def serve():
    conn, _ = srv.accept()
    conn.recv(65536)
    arrived.set()
    threading.Event().wait()  # holds the connection open and silent
threading.Thread(target=serve, daemon=True).start()
tool = subprocess.Popen(sys.argv[1:] + ["-baseurl", "http://127.0.0.1:%d" % port],
                        env={"PATH": "/usr/bin:/bin"}, stdin=subprocess.DEVNULL,
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
if arrived.wait(30):
    subprocess.run(["ip", "link", "set", "lo", "down"], check=True)
try:
    out, err = tool.communicate(timeout=150)
except subprocess.TimeoutExpired:
    tool.kill()
    out, err = tool.communicate()
    err = b"still waiting after 150 s\n" + err
print(json.dumps({"port": port, "status": tool.returncode,
                  "stderr": err.decode("utf-8", "replace")}))
'''


class TestDeadPeer(E2ETestCase):
    def test_a_peer_that_vanishes_ends_the_run(self):
        harness.require(self, "net")
        cmd = list(getattr(harness, "TOOL_WRAPPER", None) or []) + [
            harness.BIN, "-tokenid", ID, "-tokensecret", SECRET]
        p = subprocess.run(["unshare", "--net", sys.executable, "-c", DEAD_PEER] + cmd,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=240, check=True)
        got = json.loads(p.stdout)
        self.assertNotIn(SECRET, got["stderr"])
        self.assertEqual(got["status"], 2, got["stderr"])
        self.assertEqual(got["stderr"].split("\n")[0],
                         'panic: Get "http://127.0.0.1:%d%s": Recv failure: Connection timed out'
                         % (got["port"], LIST))
