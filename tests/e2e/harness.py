"""Test harness: a scripted HTTP server on 127.0.0.1 and a runner for the built binary.

The server speaks HTTP/1.1 over raw sockets so that a test controls every byte of an
answer (cut-short bodies, broken chunking, gzip, redirects) and sees every byte of a
request. Each request is recorded with the time it arrived and the connection it came on.
"""

import functools
import gzip as gzip_module
import json
import os
import re
import shlex
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

BIN = os.path.abspath(os.environ.get("FOLVANE_EXPORT_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "folvane-export"))

# A command put in front of the binary wherever a test starts it, e.g. the emulator that runs
# a cross-built binary ("qemu-aarch64-static -L /"); empty for a native build. Tests that
# inspect the native process skip when it is set.
TOOL_WRAPPER = shlex.split(os.environ.get("FOLVANE_EXPORT_WRAPPER", ""))


def read_titles(path):
    """The text of a folvane-backup titles file (or manifest file): written compressed (gzip),
    or plain as earlier versions wrote it."""
    with open(path, "rb") as f:
        data = f.read()
    return (gzip_module.decompress(data) if data[:2] == b"\x1f\x8b" else data).decode("utf-8")


def read_manifest(path):
    """The text of a folvane-backup manifest, whole: one built on the manifest of another
    snapshot ("folvane-backup manifest 2": the entries of that one, kept in .manifests beside
    the snapshots, and the lines that differ) is given as the whole manifest it stands for."""
    text = read_titles(path)
    lines = text.splitlines()
    if not lines or lines[0] != "folvane-backup manifest 2":
        return text
    base = read_manifest(os.path.join(os.path.dirname(path), ".manifests",
                                      lines[3][len("base "):] + ".manifest"))
    entries = {}
    for line in base.splitlines()[3:-1]:
        # An entry of an earlier version, without a fetch time, as the tool reads it: its
        # file's time.
        if '"fetched_ns":' not in line:
            mtime = re.search(r'"mtime_ns":(-?\d+)', line).group(1)
            line = line.replace(',"sha256":', ',"fetched_ns":%s,"sha256":' % mtime)
        entries[int(json.loads(line)["id"])] = line
    for line in lines[4:-1]:
        if line.startswith("- "):
            del entries[int(line[2:])]
        elif line.startswith("= "):
            pid, fetched = line[2:].split()
            entries[int(pid)] = re.sub(r'"fetched_ns":-?\d+', '"fetched_ns":' + fetched,
                                       entries[int(pid)])
        else:
            entries[int(json.loads(line)["id"])] = line
    out = ["folvane-backup manifest 1"] + lines[1:3] + [entries[k] for k in sorted(entries)]
    return "\n".join(out + ["end %d" % len(entries)]) + "\n"


def tool_command(binary=BIN):
    """The command that starts `binary` (the built tool, or a copy of it)."""
    return TOOL_WRAPPER + [binary]


# The tool runs with PATH alone, plus the sanitizer runtimes' options when a sanitizer
# build's test run sets them (the tool itself reads no variable).
TOOL_ENV = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
TOOL_ENV.update((k, v) for k, v in os.environ.items()
                if k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"))

# Where the first line of each run's standard error is kept (one JSON string a line, a file
# per test process), for the check that every message the documents list is one the tool
# really prints (tests/check_messages.py); unset when a test runs outside CTest.
RECORD_DIR = os.environ.get("FOLVANE_E2E_RECORD")


def record_message(stderr):
    """Keeps the first line of the tool's standard error `stderr` (text) for that check."""
    _record("%d.jsonl" % os.getpid(), stderr.split("\n", 1)[0] if stderr else None)


def record_skip(test_id, reason):
    """Notes a test that skipped itself: the messages it would have made are not missed."""
    _record("%d.skipped.jsonl" % os.getpid(), "%s: %s" % (test_id, reason))


def _record(name, line):
    if not RECORD_DIR or line is None:
        return
    os.makedirs(RECORD_DIR, exist_ok=True)
    with open(os.path.join(RECORD_DIR, name), "a", encoding="utf-8") as f:
        f.write(json.dumps(line) + "\n")


ID = "tokid"
SECRET = "s3cr3t-TOKEN-value"


def write_secret_file(path, mode=0o600):
    """A token secret file for folvane-backup at `path`: SECRET and a newline, in `mode`."""
    with open(path, "w") as f:
        f.write(SECRET + "\n")
    os.chmod(path, mode)
    return path


class Request:
    def __init__(self, raw_head, body, conn_id, when):
        self.raw = raw_head + body
        self.conn_id = conn_id
        self.time = when
        # When its answer began to be sent (None before): the tool has it whole no earlier.
        self.answered = None
        lines = raw_head.decode("latin-1").split("\r\n")
        self.method, self.target, self.version = lines[0].split(" ", 2)
        self.headers = []  # (name, value) in order received
        for line in lines[1:]:
            if line:
                name, _, value = line.partition(":")
                self.headers.append((name, value.strip()))
        self.body = body
        parsed = urllib.parse.urlsplit(self.target)
        self.path = parsed.path
        self.query = parsed.query

    def header(self, name):
        """The value of the first header called `name` (any case), or None."""
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None

    def header_names(self):
        return [n.lower() for n, _ in self.headers]

    def params(self):
        return dict(urllib.parse.parse_qsl(self.query))


class Answer:
    """An HTTP answer. `raw` bytes, when given, are sent as they are. `more`, an iterable of
    bytes, is sent after the rest, piece by piece: an answer too large to hold at once. With
    `reset` the connection is reset (RST) a moment after the bytes went out, as a peer
    that crashes mid-answer does."""

    def __init__(self, body=b"", status=200, headers=None, raw=None, delay=0.0,
                 gzip=False, close=False, more=None, reset=False):
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.body = body
        self.status = status
        self.headers = list(headers or [])
        self.raw = raw
        self.delay = delay
        self.gzip = gzip
        self.close = close
        self.more = more
        self.reset = reset

    def to_bytes(self):
        if self.raw is not None:
            return self.raw
        body = self.body
        headers = list(self.headers)
        if self.gzip:
            body = gzip_module.compress(body)
            headers.append(("Content-Encoding", "gzip"))
        if not any(n.lower() == "content-length" for n, _ in headers):
            headers.append(("Content-Length", str(len(body))))
        if self.close:
            headers.append(("Connection", "close"))
        head = "HTTP/1.1 %d Scripted\r\n" % self.status
        head += "".join("%s: %s\r\n" % h for h in headers) + "\r\n"
        return head.encode("latin-1") + body


def json_answer(value, **kw):
    """An answer whose body is `value` as JSON (or the text itself, when a str)."""
    body = value if isinstance(value, (str, bytes)) else json.dumps(value, ensure_ascii=False)
    return Answer(body, headers=[("Content-Type", "application/json")] + kw.pop("headers", []), **kw)


class Server:
    """A scripted server: `handler(request) -> Answer` answers each request.

    With `tls=(certfile, keyfile)` it speaks HTTPS; `port` 0 takes a free one.
    """

    def __init__(self, handler, tls=None, host="127.0.0.1", port=0):
        self.handler = handler
        self.requests = []
        self.errors = []
        self._lock = threading.Lock()
        self._conns = 0
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind((host, port))
        self._sock.listen(64)
        self.port = self._sock.getsockname()[1]
        self._ctx = None
        if tls:
            self._ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self._ctx.load_cert_chain(*tls)
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    @property
    def url(self):
        return "%s://127.0.0.1:%d" % ("https" if self._ctx else "http", self.port)

    def close(self):
        self._stop = True
        try:
            self._sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _serve(self):
        while not self._stop:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            with self._lock:
                self._conns += 1
                conn_id = self._conns
            threading.Thread(target=self._connection, args=(conn, conn_id), daemon=True).start()

    def _connection(self, conn, conn_id):
        try:
            if self._ctx:
                try:
                    conn = self._ctx.wrap_socket(conn, server_side=True)
                except (ssl.SSLError, OSError) as e:
                    self.errors.append(repr(e))
                    return
            buf = b""
            while True:
                while b"\r\n\r\n" not in buf:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    buf += chunk
                head, buf = buf.split(b"\r\n\r\n", 1)
                head += b"\r\n\r\n"
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":", 1)[1])
                while len(buf) < length:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    buf += chunk
                body, buf = buf[:length], buf[length:]
                req = Request(head, body, conn_id, time.monotonic())
                with self._lock:
                    self.requests.append(req)
                answer = self.handler(req)
                if answer.delay:
                    time.sleep(answer.delay)
                req.answered = time.monotonic()
                conn.sendall(answer.to_bytes())
                for piece in answer.more or ():
                    conn.sendall(piece)
                if answer.reset:
                    # Time for the tool to read the bytes sent (an emulator or a
                    # sanitizer included), as the reset discards what it has not read.
                    time.sleep(1.0)
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    return
                if answer.close or answer.raw is not None:
                    return
        except (OSError, ssl.SSLError) as e:
            self.errors.append(repr(e))
        finally:
            try:
                conn.close()
            except OSError:
                pass


def group_alive(pgid):
    """Whether a process of the group still runs: a zombie has closed its files."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z" and int(fields[2]) == pgid:
            return True
    return False


def book(id, slug, **kw):
    return dict({"id": id, "name": "Book %d" % id, "slug": slug, "description": "",
                 "created_at": "2024-01-02T03:04:05.000000Z",
                 "updated_at": "2024-01-02T03:04:05.000000Z",
                 "created_by": 1, "updated_by": 1, "owned_by": 1, "image_id": 0}, **kw)


def chapter(id, book_id, slug, **kw):
    return dict({"id": id, "book_id": book_id, "name": "Chapter %d" % id, "slug": slug,
                 "description": "", "priority": 1, "created_at": "2024-01-02 03:04:05",
                 "updated_at": "2024-01-02T03:04:05Z", "created_by": 1, "updated_by": 1,
                 "owned_by": 1}, **kw)


def page(id, book_id, slug, chapter_id=0, html="", markdown="", name=None, **kw):
    return dict({"id": id, "book_id": book_id, "chapter_id": chapter_id,
                 "name": name if name is not None else "Page %d" % id, "slug": slug,
                 "html": html, "markdown": markdown, "priority": 1,
                 "created_at": "2024-01-02T03:04:05Z", "updated_at": "2024-01-02T03:04:05Z",
                 "draft": False, "revision_count": 1, "template": False}, **kw)


class Wiki:
    """A scripted wiki: serves the three list endpoints with count/offset paging and
    /api/pages/{id} with the full page. Override `lists[kind]` with a function
    (offset, count) -> list of records to script paging."""

    LIST_FIELDS = ("html", "markdown")  # what a real list omits for pages

    def __init__(self, books=(), chapters=(), pages=(), token=(ID, SECRET)):
        self.books = list(books)
        self.chapters = list(chapters)
        self.pages = list(pages)
        self.token = token
        self.lists = {}
        self.page_answers = {}  # id -> Answer, to script a page fetch

    def _slice(self, kind, records, req):
        p = req.params()
        offset, count = int(p.get("offset", 0)), int(p.get("count", 100))
        if kind in self.lists:
            return self.lists[kind](offset, count)
        return records[offset:offset + count]

    def __call__(self, req):
        if self.token and req.header("Authorization") != "Token %s:%s" % self.token:
            return json_answer({"error": {"code": 401, "message": "bad token"}}, status=401)
        path = req.path
        if path == "/api/books":
            return json_answer({"data": self._slice("books", self.books, req), "total": len(self.books)})
        if path == "/api/chapters":
            return json_answer({"data": self._slice("chapters", self.chapters, req), "total": len(self.chapters)})
        if path == "/api/pages":
            listed = [{k: v for k, v in p.items() if k not in self.LIST_FIELDS} for p in self.pages]
            return json_answer({"data": self._slice("pages", listed, req), "total": len(listed)})
        if path.startswith("/api/pages/"):
            pid = int(path.rsplit("/", 1)[1])
            if pid in self.page_answers:
                return self.page_answers[pid]
            for p in self.pages:
                if p["id"] == pid:
                    return json_answer(p)
            return json_answer({"error": {"code": 404, "message": "Page not found"}}, status=404)
        return json_answer({"error": {"code": 404, "message": "Unknown"}}, status=404)


class EarlierFilesFirst(Wiki):
    """A Wiki that answers page `page_id` only once `files` (paths under `folder`) are on
    disk: an abort ends the run at once and removes the writes still in flight, so a write
    still waiting for a busy machine's writer would be lost to the fault that comes next."""

    def __init__(self, folder, page_id, files, **kwargs):
        super().__init__(**kwargs)
        self.folder, self.page_id, self.files = folder, page_id, list(files)

    def __call__(self, req):
        if req.path == "/api/pages/%d" % self.page_id:
            deadline = time.monotonic() + 30
            while (time.monotonic() < deadline and
                   not all(os.path.exists(os.path.join(self.folder, f)) for f in self.files)):
                time.sleep(0.01)
        return super().__call__(req)


class Result:
    def __init__(self, proc, cwd):
        self.status = proc.returncode
        self.stdout = proc.stdout.decode("utf-8", "replace")
        self.stderr = proc.stderr.decode("utf-8", "replace")
        self.cwd = cwd

    def panic_line(self):
        """The first line of standard error, which an abort starts with "panic: "."""
        return self.stderr.split("\n", 1)[0]


def clock_env(test, when):
    """The environment that starts the wall clock at `when` (Unix time) for a run of the
    program (clock_shim.c, built into the test's folder); the test is skipped under a wrapper,
    which the preload would reach instead."""
    if TOOL_WRAPPER:
        test.skipTest("preloads a library into the native process")
    shim = os.path.join(test.tmp, "clock_shim.so")
    if not os.path.exists(shim):
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "clock_shim.c")
        subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", shim, source, "-ldl"], check=True)
    env = dict(TOOL_ENV, LD_PRELOAD=shim, FOLVANE_SHIM_CLOCK_OFFSET=str(int(when - time.time())))
    if "ASAN_OPTIONS" in env:  # the shim comes before the sanitizer's runtime
        env["ASAN_OPTIONS"] += ":verify_asan_link_order=0"
    return env


class E2ETestCase(unittest.TestCase):
    """Gives each test a fresh working directory and servers that are closed after it."""

    maxDiff = None

    def run(self, result=None):
        result = result if result is not None else self.defaultTestResult()
        skipped = len(result.skipped)
        super().run(result)
        for test, reason in result.skipped[skipped:]:
            record_skip(test.id(), reason)
        return result

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="folvane-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def serve(self, handler, **kw):
        server = Server(handler, **kw)
        self.addCleanup(server.close)
        return server

    def wait_for(self, condition, timeout=60):
        """Polls `condition` until it holds; the test fails if it does not within `timeout` s."""
        end = time.monotonic() + timeout
        while not condition():
            self.assertLess(time.monotonic(), end, "timed out waiting")
            time.sleep(0.01)

    def run_tool(self, *args, cwd=None, timeout=300, wrap=None, env=None):
        """Runs the binary with `args` in the test's directory (or `cwd`), with only PATH
        (and `env`, when given) in its environment. `wrap` gets the whole command, the
        TOOL_WRAPPER included."""
        cmd = tool_command() + list(args)
        if wrap:
            cmd = wrap(cmd)
        cwd = cwd or self.tmp
        proc = subprocess.run(cmd, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=timeout,
                              env=dict(TOOL_ENV, **(env or {})))
        result = Result(proc, cwd)
        record_message(result.stderr)
        # The token secret must never leave the process, whatever happened.
        self.assertNotIn(SECRET, result.stdout)
        self.assertNotIn(SECRET, result.stderr)
        return result

    def run_tool_peak(self, *args, limit=3 << 30, binary=BIN):
        """Runs the binary like run_tool and returns (Result, its peak resident memory in bytes
        as the kernel counted it, or None where that would not be the tool's own: under an
        emulator or a sanitizer runtime). Outside those, the tool's address space is limited to
        `limit` bytes, so that a fault costs an abort rather than the machine's memory."""
        native = not TOOL_WRAPPER and not any(k.endswith("SAN_OPTIONS") for k in TOOL_ENV)
        # prlimit sets the limit and becomes the tool (the same process), so wait4 sees it.
        cap = ["prlimit", "--as=%d" % limit, "--"] if native else []
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            proc = subprocess.Popen(cap + tool_command(binary) + list(args), cwd=self.tmp,
                                    env=TOOL_ENV,
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=err)
            _, status, usage = os.wait4(proc.pid, 0)
            proc.returncode = os.waitstatus_to_exitcode(status)
            out.seek(0)
            err.seek(0)
            proc.stdout, proc.stderr = out.read(), err.read()
        result = Result(proc, self.tmp)
        record_message(result.stderr)
        self.assertNotIn(SECRET, result.stdout)
        self.assertNotIn(SECRET, result.stderr)
        return result, usage.ru_maxrss * 1024 if native else None

    def export(self, server, *extra, exportdir=None):
        """Runs a whole export against `server` with the test token."""
        args = ["-baseurl", server.url, "-tokenid", ID, "-tokensecret", SECRET]
        if exportdir is not None:
            args.append("-exportdir=" + exportdir)
        return self.run_tool(*(args + list(extra)))

    def assertPanic(self, result, message=None, contains=None):
        """An abort: status 2, standard error starting with "panic: " and the message."""
        self.assertEqual(result.status, 2, result.stderr)
        line = result.panic_line()
        self.assertTrue(line.startswith("panic: "), result.stderr)
        if message is not None:
            self.assertEqual(line, "panic: " + message)
        if contains is not None:
            self.assertIn(contains, line)

    def tree(self, root):
        """{relative path: bytes} of every file below `root`, "dir/" for directories and
        "-> target" for symbolic links (never followed)."""
        out = {}
        for dirpath, dirnames, filenames in os.walk(root):
            for d in dirnames:
                out[os.path.relpath(os.path.join(dirpath, d), root) + "/"] = None
            for f in filenames:
                full = os.path.join(dirpath, f)
                if os.path.islink(full):
                    out[os.path.relpath(full, root)] = "-> " + os.readlink(full)
                    continue
                with open(full, "rb") as fh:
                    out[os.path.relpath(full, root)] = fh.read()
        return out


def make_certs(directory):
    """Makes, with the openssl command, a test CA with a server certificate for localhost and
    127.0.0.1, a certificate of that CA for another name, two that name localhost and
    127.0.0.1 in the common name only (no subject alternative name; the server's key), and
    a self-signed certificate. Returns the paths by name: ca, cert, key, wrong_name_cert,
    wrong_name_key, cn_only_cert, cn_only_ip_cert, self_signed_cert, self_signed_key."""
    os.makedirs(directory, exist_ok=True)
    p = lambda name: os.path.join(directory, name)

    def run(*args):
        subprocess.run(["openssl"] + list(args), check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, cwd=directory)

    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p("ca.key"), "-out", p("ca.pem"),
        "-days", "2", "-subj", "/CN=folvane test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    for name, san in (("server", "DNS:localhost,IP:127.0.0.1"), ("wrong", "DNS:wrong.example")):
        run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", p(name + ".key"), "-out", p(name + ".csr"),
            "-subj", "/CN=" + san.split(",")[0].split(":")[1])
        with open(p(name + ".ext"), "w") as f:
            f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\n" % san)
        run("x509", "-req", "-in", p(name + ".csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
            "-CAcreateserial", "-out", p(name + ".pem"), "-days", "2", "-extfile", p(name + ".ext"))
    with open(p("cn-only.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\n")
    for name, cn in (("cn-only", "localhost"), ("cn-only-ip", "127.0.0.1")):
        run("req", "-new", "-key", p("server.key"), "-out", p(name + ".csr"), "-subj", "/CN=" + cn)
        run("x509", "-req", "-in", p(name + ".csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
            "-CAcreateserial", "-out", p(name + ".pem"), "-days", "2", "-extfile", p("cn-only.ext"))
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p("self.key"), "-out", p("self.pem"),
        "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1")
    return {"ca": p("ca.pem"), "cert": p("server.pem"), "key": p("server.key"),
            "wrong_name_cert": p("wrong.pem"), "wrong_name_key": p("wrong.key"),
            "cn_only_cert": p("cn-only.pem"), "cn_only_ip_cert": p("cn-only-ip.pem"),
            "self_signed_cert": p("self.pem"), "self_signed_key": p("self.key")}


SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def strace(trace_file, calls):
    """What to put before a tool command to record, in `trace_file`, every call in `calls`
    ("open,openat") of the process and its threads; and the environment such a run needs:
    LeakSanitizer cannot work in a traced process, so an ASan build runs without it."""
    env = {}
    if "ASAN_OPTIONS" in TOOL_ENV:
        env["ASAN_OPTIONS"] = TOOL_ENV["ASAN_OPTIONS"] + ":detect_leaks=0"
    return ["strace", "-f", "-qq", "-e", "trace=" + calls, "-o", trace_file], env


def trusting(ca_file):
    """A wrapper for run_tool that runs the binary in a private mount namespace where the
    system's trusted roots also hold the CA in `ca_file`: the whole system bundle, as users
    have it, with that CA added (needs root and unshare)."""
    bundle = ca_file + ".system.pem"
    with open(bundle, "wb") as out:
        with open(SYSTEM_BUNDLE, "rb") as system:
            out.write(system.read())
        with open(ca_file, "rb") as ca:
            out.write(b"\n" + ca.read())

    def wrap(cmd):
        return ["unshare", "--mount", "sh", "-c",
                'mount --bind "$0" %s && exec "$@"' % SYSTEM_BUNDLE, bundle] + cmd
    return wrap


def can_unshare():
    """Whether files can be bind-mounted in a private mount namespace here."""
    return lacking("mount") is None


def require(test, *needs):
    """Skips `test`, with the reason, unless this system has what `needs` names (lacking)."""
    reason = lacking(*needs)
    if reason:
        test.skipTest(reason)


def lacking(*needs):
    """Why a test with these needs cannot run here, or None when it can. A need is "mount"
    (files bind-mounted in a private mount namespace: root, unshare, mount and the kernel's
    leave), "net" (a private network namespace whose loopback can be brought up, which a
    container without CAP_NET_ADMIN refuses), a path (a file to mount a test's own over,
    such as /etc/hosts, which a bare root file system may lack) or a command on PATH."""
    for need in needs:
        reason = _lacking(need)
        if reason:
            return reason
    return None


@functools.lru_cache(maxsize=None)
def _lacking(need):
    def refused(cmd):
        done = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
        return done.returncode != 0 and (done.stderr.strip() or "status %d" % done.returncode)

    if need in ("mount", "net"):
        for command in ("unshare", "mount" if need == "mount" else "ip"):
            if not shutil.which(command):
                return "needs the %s command" % command
        if os.geteuid() != 0:
            return "needs root, for a private %s namespace" % need
        if need == "net":
            error = refused(["unshare", "--net", "ip", "link", "set", "lo", "up"])
            return error and "cannot bring up a network namespace's loopback here: " + error
        with tempfile.TemporaryDirectory() as folder:
            source, target = os.path.join(folder, "a"), os.path.join(folder, "b")
            for name in (source, target):
                open(name, "w").close()
            error = refused(["unshare", "--mount", "mount", "--bind", source, target])
        return error and "cannot bind-mount in a private mount namespace here: " + error
    if need.startswith("/"):
        return None if os.path.exists(need) else "needs %s to mount over; there is none" % need
    return None if shutil.which(need) else "needs the %s command" % need
