"""Page files under faults: a page file is always a whole copy, old or new, whatever stands at
its name, however the run ends (full disk, a signal, a lost working directory), with at most
a few writes in flight and nothing written through links or into standard streams."""

import hashlib
import os
import random
import resource
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

import harness
from harness import E2ETestCase, Wiki, book, page, json_answer, Answer, ID, SECRET

WRAPPER = getattr(harness, "TOOL_WRAPPER", [])
TEMP_PREFIX = ".folvane-export."
MAX_WRITES = 8


def leftovers(root):
    """Temporary files of the tool anywhere below `root`."""
    return [os.path.join(d, f) for d, _, files in os.walk(root) for f in files
            if f.startswith(TEMP_PREFIX)]


def tasks_of(uid):
    """How many threads the user `uid` runs now: what the task limit counts."""
    n = 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.stat("/proc/" + pid).st_uid == uid:
                n += len(os.listdir("/proc/%s/task" % pid))
        except FileNotFoundError:
            pass
    return n


def digest(tree):
    """`tree` with each file's bytes replaced by their length and hash, for short failure diffs."""
    return {k: v if v is None else (len(v), hashlib.sha256(v).hexdigest()[:16])
            for k, v in tree.items()}


def content(n, version, size):
    """Page n's text in `version`, `size` bytes long, different at every position."""
    head = ("<p>page %d, %s</p>" % (n, version)).encode()
    return (head * (size // len(head) + 1))[:size]


class PageFileTestCase(E2ETestCase):
    def args(self, server, exportdir="page-export"):
        return [harness.BIN, "-baseurl", server.url, "-tokenid", ID, "-tokensecret", SECRET,
                "-exportdir=" + exportdir]

    def start(self, cmd, cwd=None, **kw):
        """Starts `cmd` (the tool's command line) the way the harness runs the tool."""
        return subprocess.Popen(WRAPPER + cmd, cwd=cwd or self.tmp, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=dict(harness.TOOL_ENV, **kw.pop("env", {})), **kw)

    def finish(self, proc, timeout=120):
        out, err = proc.communicate(timeout=timeout)
        for stream in (out, err):
            self.assertNotIn(SECRET.encode(), stream)
        harness.record_message(err.decode("utf-8", "replace"))
        return out.decode("utf-8", "replace"), err.decode("utf-8", "replace")


class TestInterruptedRuns(PageFileTestCase):
    def test_rerun_on_a_full_disk_keeps_the_earlier_copy(self):
        if not harness.can_unshare():
            self.skipTest("needs root and unshare --mount for a small tmpfs")
        small, big = content(2, "old", 100_000), content(2, "new", 3_000_000)
        fetches = []

        def answer(req):
            if req.path == "/api/pages/2":
                fetches.append(req)
                return json_answer(page(2, 1, "p2", html=(small if len(fetches) == 1 else big).decode()))
            return wiki(req)

        wiki = Wiki(books=[book(1, "b")], pages=[page(1, 1, "p1", markdown="# one"), page(2, 1, "p2")])
        server = self.serve(answer)
        disk, out = os.path.join(self.tmp, "disk"), os.path.join(self.tmp, "out")
        os.makedirs(disk)
        os.makedirs(out)
        # Both runs in one private mount namespace, on a 1 MiB tmpfs; its tree is copied out.
        script = ('mount -t tmpfs -o size=1m tmpfs "$0" && cd "$0" || exit 99\n'
                  'for run in 1 2; do "$@" >"$OUT/$run.out" 2>"$OUT/$run.err"; echo $? >"$OUT/$run.rc"; done\n'
                  'cp -a "$0"/. "$OUT/tree"')
        proc = subprocess.run(["unshare", "--mount", "sh", "-c", script, disk]
                              + WRAPPER + self.args(server), env=dict(harness.TOOL_ENV, OUT=out),
                              stdin=subprocess.DEVNULL, timeout=120)
        self.assertEqual(proc.returncode, 0)

        def read(name):
            with open(os.path.join(out, name), "rb") as f:
                return f.read()

        self.assertEqual(read("1.rc"), b"0\n", read("1.err"))
        self.assertEqual(read("2.rc"), b"2\n", read("2.err"))
        err = read("2.err").decode()
        harness.record_message(err)
        self.assertNotIn(SECRET, err + read("2.out").decode())
        self.assertTrue(err.startswith("panic: write "), err)
        self.assertIn("p2.html", err.split("\n")[0])
        self.assertIn("No space left on device", err.split("\n")[0])
        self.assertEqual(digest(self.tree(os.path.join(out, "tree"))),
                         digest({"page-export/": None, "page-export/b/": None,
                                 "page-export/b/p1.md": b"# one", "page-export/b/p2.html": small}))

    def test_signal_at_random_moments_leaves_whole_files_and_ends_by_it(self):
        n, size = 16, 1_000_000
        root = os.path.join(self.tmp, "page-export")
        wiki = Wiki(books=[book(1, "b")],
                    pages=[page(i, 1, "p%d" % i, html=content(i, "new", size).decode())
                           for i in range(1, n + 1)])
        server = self.serve(wiki)
        rng = random.Random(os.getpid())
        for run, sig in enumerate([signal.SIGTERM, signal.SIGINT, signal.SIGHUP] * 2):
            with self.subTest(run=run, signal=sig.name):
                shutil.rmtree(root, ignore_errors=True)
                os.makedirs(os.path.join(root, "b"))
                for i in range(1, n + 1):
                    with open(os.path.join(root, "b", "p%d.html" % i), "wb") as f:
                        f.write(content(i, "old", size // 2))
                proc = self.start(self.args(server))
                # The lists take 1.5 s; then a page every 1/6 s.
                time.sleep(rng.uniform(1.4, 1.5 + n / 6))
                proc.send_signal(sig)
                self.finish(proc)
                self.assertEqual(proc.returncode, -sig)
                self.assertEqual(leftovers(root), [])
                files = self.tree(os.path.join(root, "b"))
                self.assertEqual(len(files), n)
                for i in range(1, n + 1):
                    self.assertIn(files["p%d.html" % i],
                                  (content(i, "old", size // 2), content(i, "new", size)), i)

    def test_working_directory_removed_mid_run(self):
        cwd = os.path.join(self.tmp, "work")
        os.makedirs(cwd)
        wiki = Wiki(books=[book(1, "b")], pages=[page(i, 1, "p%d" % i, html="x") for i in (1, 2, 3)])

        def answer(req):
            if req.path == "/api/pages/2":
                shutil.rmtree(cwd)
            return wiki(req)

        server = self.serve(answer)
        r = self.run_tool(*self.args(server)[1:], cwd=cwd)
        self.assertPanic(r, contains="getwd")
        self.assertFalse(os.path.exists(cwd))
        self.assertNotIn("/api/pages/3", [q.path for q in server.requests])


class TestWhatStandsAtAPagePath(PageFileTestCase):
    def test_links_fifos_and_directories(self):
        outside = os.path.join(self.tmp, "outside.txt")
        elsewhere = os.path.join(self.tmp, "elsewhere")

        def symlink(root):
            with open(outside, "w") as f:
                f.write("precious")
            os.symlink(outside, os.path.join(root, "b", "p.html"))

        def folder_link(root):
            os.makedirs(elsewhere)
            os.rmdir(os.path.join(root, "b"))
            os.symlink(elsewhere, os.path.join(root, "b"))

        cases = [
            # name, prepare(root), exit status, what the page's path then holds
            ("symbolic link to a file outside", symlink, 0, b"new page"),
            ("symbolic link to a device that fails every write",
             lambda root: os.symlink("/dev/full", os.path.join(root, "b", "p.html")), 0, b"new page"),
            ("FIFO", lambda root: os.mkfifo(os.path.join(root, "b", "p.html")), 0, b"new page"),
            ("directory", lambda root: os.makedirs(os.path.join(root, "b", "p.html")), 2, None),
            ("folder that is a link the user placed", folder_link, 0, b"new page"),
        ]
        server = self.serve(Wiki(books=[book(1, "b")], pages=[page(1, 1, "p", html="new page")]))
        for name, prepare, status, holds in cases:
            with self.subTest(name):
                for entry in os.listdir(self.tmp):
                    shutil.rmtree(os.path.join(self.tmp, entry), ignore_errors=True)
                    if os.path.lexists(os.path.join(self.tmp, entry)):
                        os.unlink(os.path.join(self.tmp, entry))
                root = os.path.join(self.tmp, "page-export")
                os.makedirs(os.path.join(root, "b"))
                prepare(root)
                r = self.run_tool(*self.args(server)[1:], timeout=60)
                target = os.path.join(root, "b", "p.html")
                self.assertEqual(leftovers(self.tmp), [])
                if status:
                    self.assertPanic(r, contains="p.html")
                    self.assertIn("Is a directory", r.panic_line())
                    self.assertTrue(os.path.isdir(target))
                    continue
                self.assertEqual(r.status, 0, r.stderr)
                self.assertTrue(stat.S_ISREG(os.lstat(target).st_mode) or name.startswith("folder"))
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), holds)
                if os.path.exists(outside):
                    with open(outside) as f:
                        self.assertEqual(f.read(), "precious")
                if name.startswith("folder"):
                    self.assertEqual(os.listdir(elsewhere), ["p.html"])

    def test_two_pages_with_one_path_leave_one_whole_copy(self):
        a, b = content(1, "a", 2_000_000), content(2, "b", 2_000_000)
        server = self.serve(Wiki(books=[book(1, "b")], pages=[page(1, 1, "same", html=a.decode()),
                                                              page(2, 1, "same", html=b.decode())]))
        r = self.run_tool(*self.args(server)[1:])
        self.assertEqual(r.status, 0, r.stderr)
        with open(os.path.join(self.tmp, "page-export", "b", "same.html"), "rb") as f:
            self.assertIn(f.read(), (a, b))
        self.assertEqual(leftovers(self.tmp), [])

    def test_deep_slug_ends_in_the_mkdir_abort(self):
        # The folders made before the abort nest too deep for shutil.rmtree.
        self.addCleanup(subprocess.run, ["rm", "-rf", os.path.join(self.tmp, "page-export")])
        server = self.serve(Wiki(books=[book(1, "a/" * 50_000 + "a")],
                                 pages=[page(1, 1, "p", html="x")]))
        proc = self.start(self.args(server))
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        _, err = self.finish(proc)
        line = err.split("\n")[0]
        self.assertEqual(proc.returncode, 2, err[:300])
        self.assertTrue(line.startswith("panic: mkdir "), line[:300])
        self.assertTrue(line.endswith(": File name too long"), line[-300:])
        if not WRAPPER and "ASAN_OPTIONS" not in os.environ and "TSAN_OPTIONS" not in os.environ:
            self.assertLess(usage.ru_maxrss * 1024, 100 << 20)


@unittest.skipIf(WRAPPER, "needs the native process")
class TestProcess(PageFileTestCase):
    def test_closed_standard_descriptors(self):
        pages = {"b/p1.html": b"<p>one</p>", "b/p2.md": b"# two"}
        wiki = Wiki(books=[book(1, "b")], pages=[page(1, 1, "p1", html="<p>one</p>"),
                                                 page(2, 1, "p2", markdown="# two"),
                                                 page(3, 1, "p3", html="three")])
        cases = [
            ("standard output", ">&-", 0),
            ("standard error, run fails at page 3", "2>&-", 2),
            ("all three", "<&- >&- 2>&-", 0),
        ]
        for name, redirect, status in cases:
            with self.subTest(name):
                shutil.rmtree(os.path.join(self.tmp, "page-export"), ignore_errors=True)
                proc, seen = None, {}

                def answer(req):
                    # What the tool's standard descriptors are while a page's file may be open.
                    if req.path == "/api/pages/2":
                        for fd in (0, 1, 2):
                            seen[fd] = os.readlink("/proc/%d/fd/%d" % (proc.pid, fd))
                    if req.path == "/api/pages/3" and status:
                        return Answer(b"{broken")
                    return wiki(req)

                server = self.serve(answer)
                proc = self.start(["sh", "-c", 'exec "$@" ' + redirect, "sh"] + self.args(server))
                out, err = self.finish(proc)
                self.assertEqual(proc.returncode, status, err)
                for fd, word in ((0, "<&-"), (1, ">&-"), (2, "2>&-")):
                    if word in redirect.split():
                        self.assertEqual(seen[fd], "/dev/null", fd)
                self.assertEqual(out if ">&-" in redirect.split() else err, "")
                tree = self.tree(os.path.join(self.tmp, "page-export"))
                for rel, want in pages.items():
                    self.assertEqual(tree[rel], want, rel)
                if not status:
                    self.assertEqual(tree["b/p3.html"], b"three")

    def test_stalled_disk_keeps_the_writes_in_flight_bounded(self):
        shim = os.path.join(self.tmp, "stall.so")
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stall_open.c")
        subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", shim, source, "-ldl"], check=True)
        n = 30
        wiki = Wiki(books=[book(1, "b")],
                    pages=[page(i, 1, "p%d" % i, html="page %d" % i) for i in range(1, n + 1)])
        server = self.serve(wiki)
        env = {"LD_PRELOAD": shim}
        if "ASAN_OPTIONS" in os.environ:  # the shim comes before the sanitizer's runtime
            env["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"] + ":verify_asan_link_order=0"
        proc = self.start(self.args(server), env=env)
        most = 0
        while proc.poll() is None:
            try:
                most = max(most, len(os.listdir("/proc/%d/task" % proc.pid)))
            except FileNotFoundError:
                break
            time.sleep(0.05)
        self.finish(proc)
        self.assertEqual(proc.returncode, 0)
        # The main thread, the signal thread and the writers (a sanitizer may add one).
        self.assertLessEqual(most, MAX_WRITES + 3)
        self.assertGreaterEqual(most, MAX_WRITES)
        tree = self.tree(os.path.join(self.tmp, "page-export", "b"))
        self.assertEqual(tree, {"p%d.html" % i: b"page %d" % i for i in range(1, n + 1)})

    def test_write_that_cannot_be_started(self):
        if os.geteuid() != 0 or not shutil.which("setpriv") or not shutil.which("prlimit"):
            self.skipTest("needs root, setpriv and prlimit to run with a task limit")
        os.chmod(self.tmp, 0o777)
        # A user of its own, which no other test runs anything as: the limit counts all its tasks.
        user = 50000 + os.getpid() % 10000
        # Room for the main thread and the signal thread (and a sanitizer's own), not a writer.
        limit = tasks_of(user) + 2 + (1 if "TSAN_OPTIONS" in os.environ else 0)
        server = self.serve(Wiki(books=[book(1, "b")], pages=[page(1, 1, "p", html="x", name="Pé")]))
        # A copy that the other user can reach, wherever the build lies.
        binary = os.path.join(self.tmp, "folvane-export")
        shutil.copy(harness.BIN, binary)
        r = self.run_tool(*self.args(server)[1:], wrap=lambda cmd: [
            "setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups",
            "prlimit", "--nproc=%d" % limit, "--"] + [binary if c == harness.BIN else c for c in cmd])
        self.assertPanic(r, contains="its write could not be started")
        self.assertIn("page 1", r.panic_line())
        self.assertEqual(leftovers(self.tmp), [])
