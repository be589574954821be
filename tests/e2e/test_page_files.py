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
from harness import E2ETestCase, Wiki, book, chapter, page, json_answer, Answer, ID, SECRET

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


def preloading(shim, **env):
    """The environment that preloads the library `shim` into the tool, with `env`."""
    env["LD_PRELOAD"] = shim
    if "ASAN_OPTIONS" in os.environ:  # the shim comes before the sanitizer's runtime
        env["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"] + ":verify_asan_link_order=0"
    return env


def write_shim(test, mode):
    """The environment that preloads the write shim (page_write_shim.c) in `mode`."""
    shim = os.environ.get("FOLVANE_WRITE_SHIM")
    if not shim:
        test.skipTest("needs the write shim that the build makes (run the test through CTest)")
    return preloading(shim, FOLVANE_SHIM_WRITES=mode)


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
        harness.require(self, "mount")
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
                              stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
        if proc.returncode == 99:  # the mount failed: a chroot, as package builders use
            self.skipTest("cannot mount a small tmpfs here: " + proc.stderr.decode().strip())
        self.assertEqual(proc.returncode, 0, proc.stderr)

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

    def test_page_path_too_long_to_name_ends_in_the_write_abort(self):
        # Its folders can still be named by a path; the page's file could not.
        self.addCleanup(subprocess.run, ["rm", "-rf", os.path.join(self.tmp, "page-export")])
        root = os.path.join(self.tmp, "page-export")
        folder = "/".join(["a" * 100] * ((4000 - len(root)) // 101))
        server = self.serve(Wiki(books=[book(1, folder)], pages=[page(1, 1, "p" * 200, html="x")]))
        r = self.run_tool(*self.args(server)[1:])
        target = os.path.join(root, folder, "p" * 200 + ".html")
        self.assertPanic(r, message='write "%s": File name too long' % target)
        self.assertTrue(os.path.isdir(os.path.join(root, folder)))
        self.assertEqual(leftovers(self.tmp), [])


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
        unseen = []
        for name, redirect, status in cases:
            with self.subTest(name):
                shutil.rmtree(os.path.join(self.tmp, "page-export"), ignore_errors=True)
                proc, seen = None, {}

                def answer(req):
                    # What the tool's standard descriptors are while a page's file may be open.
                    # The tool makes itself non-dumpable, which closes its /proc/<pid>/fd to
                    # a user who is not root: only the files and outputs are checked then.
                    if req.path == "/api/pages/2":
                        for fd in (0, 1, 2):
                            try:
                                seen[fd] = os.readlink("/proc/%d/fd/%d" % (proc.pid, fd))
                            except PermissionError:
                                unseen.append(fd)
                    if req.path == "/api/pages/3" and status:
                        return Answer(b"{broken")
                    return wiki(req)

                server = self.serve(answer)
                proc = self.start(["sh", "-c", 'exec "$@" ' + redirect, "sh"] + self.args(server))
                out, err = self.finish(proc)
                self.assertEqual(proc.returncode, status, err)
                for fd, word in ((0, "<&-"), (1, ">&-"), (2, "2>&-")):
                    if word in redirect.split() and fd not in unseen:
                        self.assertEqual(seen[fd], "/dev/null", fd)
                self.assertEqual(out if ">&-" in redirect.split() else err, "")
                tree = self.tree(os.path.join(self.tmp, "page-export"))
                for rel, want in pages.items():
                    self.assertEqual(tree[rel], want, rel)
                if not status:
                    self.assertEqual(tree["b/p3.html"], b"three")
        if unseen:
            self.skipTest("the files and outputs hold; what the descriptors point to is seen "
                          "only by root, as the tool is non-dumpable")

    def test_stalled_disk_keeps_the_writes_in_flight_bounded(self):
        shim = os.path.join(self.tmp, "stall.so")
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stall_open.c")
        subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", shim, source, "-ldl"], check=True)
        n = 30
        wiki = Wiki(books=[book(1, "b")],
                    pages=[page(i, 1, "p%d" % i, html="page %d" % i) for i in range(1, n + 1)])
        server = self.serve(wiki)
        proc = self.start(self.args(server), env=preloading(shim))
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

    def test_writes_that_fail_end_in_the_abort_and_keep_the_earlier_copy(self):
        old, new = content(1, "old", 1000), content(1, "new", 300_000)
        server = self.serve(Wiki(books=[book(1, "b")], pages=[page(1, 1, "p", html=new.decode())]))
        target = os.path.join(self.tmp, "page-export", "b", "p.html")
        cases = [
            # name, environment, command in front, the end of the abort message
            ("a file system whose write takes nothing", write_shim(self, "zero"), [],
             "the file system took none of the bytes"),
            ("a file-size limit below the page's size", {}, ["prlimit", "--fsize=100000", "--"],
             "File too large"),
        ]
        for name, env, front, reason in cases:
            with self.subTest(name):
                shutil.rmtree(os.path.join(self.tmp, "page-export"), ignore_errors=True)
                os.makedirs(os.path.dirname(target))
                with open(target, "wb") as f:
                    f.write(old)
                r = self.run_tool(*self.args(server)[1:], env=env, wrap=lambda cmd: front + cmd,
                                  timeout=60)
                self.assertPanic(r, message='write "%s": %s' % (target, reason))
                self.assertEqual(self.tree(os.path.join(self.tmp, "page-export")),
                                 {"b/": None, "b/p.html": old})

    def test_each_terminating_signal_removes_the_temporary_files_and_ends_by_it(self):
        env = write_shim(self, "stall")  # each page write stands for 5 s
        named = ["SIGHUP", "SIGINT", "SIGQUIT", "SIGILL", "SIGTRAP", "SIGABRT", "SIGBUS", "SIGFPE",
                 "SIGUSR1", "SIGSEGV", "SIGUSR2", "SIGALRM", "SIGTERM", "SIGSTKFLT", "SIGIO",
                 "SIGXCPU", "SIGVTALRM", "SIGPROF", "SIGPWR", "SIGSYS"]
        ending = [getattr(signal, n) for n in named if hasattr(signal, n)]
        # The real-time signals are one range to the tool: its ends and one between (a run
        # for each of the 31 would take some 1.5 GB in a sanitizer build).
        ending += sorted({signal.SIGRTMIN, signal.SIGRTMIN + 1,
                          (signal.SIGRTMIN + signal.SIGRTMAX) // 2, signal.SIGRTMAX})
        # Ignored: a reader of standard output that went away, and the file-size limit.
        ignored = [signal.SIGPIPE, signal.SIGXFSZ]
        old, new = b"old copy", b"new copy"
        server = self.serve(Wiki(books=[book(1, "b")], pages=[page(1, 1, "p", html=new.decode())]))
        runs = {}
        for sig in ending + ignored:  # all at once, each into a folder of its own
            root = os.path.join(self.tmp, str(int(sig)), "page-export")
            os.makedirs(os.path.join(root, "b"))
            with open(os.path.join(root, "b", "p.html"), "wb") as f:
                f.write(old)
            runs[sig] = (self.start(self.args(server, root), env=env), root)
        waiting, deadline = set(runs), time.monotonic() + 90
        while waiting and time.monotonic() < deadline:
            for sig in list(waiting):
                proc, root = runs[sig]
                if leftovers(root):  # its page is being written now
                    proc.send_signal(sig)
                    waiting.remove(sig)
                elif proc.poll() is not None:
                    waiting.remove(sig)  # failed below with its status
            time.sleep(0.02)
        for sig, (proc, root) in runs.items():
            name = signal.Signals(sig).name if sig in signal.Signals._value2member_map_ else str(sig)
            with self.subTest(signal=name):
                self.assertNotIn(sig, waiting)
                _, err = self.finish(proc)
                self.assertEqual(proc.returncode, 0 if sig in ignored else -sig, err)
                self.assertEqual(leftovers(root), [])
                with open(os.path.join(root, "b", "p.html"), "rb") as f:
                    self.assertEqual(f.read(), new if sig in ignored else old)


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


class TestPageModes(PageFileTestCase):
    def test_rerun_keeps_the_mode_of_each_page_it_replaces(self):
        version = [1]
        wiki = Wiki(books=[book(1, "b")], pages=[page(i, 1, "p%d" % i) for i in (1, 2, 3)])

        def answer(req):
            if req.path.startswith("/api/pages/"):
                n = int(req.path.rsplit("/", 1)[1])
                return json_answer(page(n, 1, "p%d" % n, html="v%d" % version[0]))
            return wiki(req)

        server = self.serve(answer)
        folder = os.path.join(self.tmp, "page-export", "b")

        def run(umask):
            r = self.run_tool(*self.args(server)[1:],
                              wrap=lambda cmd: ["sh", "-c", 'umask %s && exec "$@"' % umask, "sh"] + cmd)
            self.assertEqual(r.status, 0, r.stderr)

        run("027")  # new pages: 0644 less the umask
        self.assertEqual({n: mode_of(os.path.join(folder, n)) for n in os.listdir(folder)},
                         {"p1.html": 0o640, "p2.html": 0o640, "p3.html": 0o640})
        os.chmod(os.path.join(folder, "p1.html"), 0o600)  # made private
        os.chmod(os.path.join(folder, "p2.html"), 0o444)  # made read-only
        os.unlink(os.path.join(folder, "p3.html"))
        version[0] = 2
        run("022")
        self.assertEqual({n: mode_of(os.path.join(folder, n)) for n in os.listdir(folder)},
                         {"p1.html": 0o600, "p2.html": 0o444, "p3.html": 0o644})
        self.assertEqual(self.tree(folder), {"p%d.html" % i: b"v2" for i in (1, 2, 3)})


@unittest.skipIf(os.geteuid() != 0 or not shutil.which("setpriv"),
                 "needs root and setpriv to run the tool as a user of its own beside another")
class TestTreeOfAnotherUser(PageFileTestCase):
    """The tool runs as user ME into a shared folder where user OTHER can place things."""

    ME = 60000 + os.getpid() % 4000
    OTHER = 70000 + os.getpid() % 4000

    def setUp(self):
        super().setUp()
        os.chmod(self.tmp, 0o755)
        self.binary = os.path.join(self.tmp, "folvane-export")
        shutil.copy(harness.BIN, self.binary)
        self.home = os.path.join(self.tmp, "home")
        self.make_home()
        # The export directory: a shared folder of the other user's, open to all.
        self.shared = os.path.join(self.tmp, "shared")
        os.makedirs(self.shared)
        os.chown(self.shared, self.OTHER, self.OTHER)

    def make_home(self):
        """The user's own files elsewhere, which no page may overwrite."""
        shutil.rmtree(self.home, ignore_errors=True)
        os.makedirs(os.path.join(self.home, "notes"))
        with open(os.path.join(self.home, "notes", "p.html"), "w") as f:
            f.write("precious")
        self.own(self.home, self.ME)

    def own(self, path, uid):
        for d, dirs, files in os.walk(path):
            for name in [d] + [os.path.join(d, x) for x in dirs + files]:
                os.lchown(name, uid, uid)

    def link(self, target, at, uid):
        os.symlink(target, at)
        os.lchown(at, uid, uid)

    def folder(self, path, uid, mode=0o755):
        os.makedirs(path)
        os.chown(path, uid, uid)
        os.chmod(path, mode)

    def run_as_me(self, server):
        cmd = ["setpriv", "--reuid=%d" % self.ME, "--regid=%d" % self.ME, "--clear-groups"]
        return self.run_tool(*self.args(server, self.shared)[1:],
                             wrap=lambda c: cmd + [self.binary if x == harness.BIN else x for x in c])

    def not_mine(self, subject):
        """The abort's message for `subject`, a folder or link of the other user's."""
        return '%s: it belongs to user %d, not to you or root' % (subject, self.OTHER)

    def test_other_users_folders_and_links_are_not_used_the_users_own_are(self):
        server = self.serve(Wiki(books=[book(1, "b")], chapters=[chapter(7, 1, "c")],
                                 pages=[page(1, 1, "p", chapter_id=7, html="new page")]))
        b, c = os.path.join(self.shared, "b"), os.path.join(self.shared, "b", "c")
        disk = os.path.join(self.tmp, "disk")
        notes = os.path.join(self.home, "notes")
        umask = os.umask(0)
        os.umask(umask)

        def others_file_in_roots_folders():
            # Root's folders open to all, with a page file of the other user's that anyone
            # may write: the new copy is the user's, with the usual mode, not 0666.
            self.folder(b, 0, 0o777)
            self.folder(c, 0, 0o777)
            with open(os.path.join(c, "p.html"), "w") as f:
                f.write("planted")
            os.chown(os.path.join(c, "p.html"), self.OTHER, self.OTHER)
            os.chmod(os.path.join(c, "p.html"), 0o666)

        cases = [
            # name, prepare(), the abort's message or None, where the page is then written
            ("another user's book folder", lambda: self.folder(b, self.OTHER, 0o777),
             self.not_mine('not using folder "%s"' % b), None),
            ("another user's link to the user's own folder", lambda: self.link(notes, b, self.OTHER),
             self.not_mine('not following symbolic link "%s"' % b), None),
            ("another user's chapter folder in the user's own book folder",
             lambda: (self.folder(b, self.ME), self.folder(c, self.OTHER)),
             self.not_mine('not using folder "%s"' % c), None),
            ("another user's chapter link in the user's own book folder",
             lambda: (self.folder(b, self.ME), self.link(notes, c, self.OTHER)),
             self.not_mine('not following symbolic link "%s"' % c), None),
            ("the user's own link to another disk",
             lambda: (self.folder(disk, self.ME), self.link(disk, b, self.ME)),
             None, os.path.join(disk, "c", "p.html")),
            ("the user's own link to another user's folder",
             lambda: (self.folder(disk, self.OTHER, 0o777), self.link(disk, b, self.ME)),
             self.not_mine('not using folder "%s" that symbolic link "%s" leads to' % (disk, b)),
             None),
            ("root's folders", lambda: self.folder(b, 0, 0o777), None, os.path.join(c, "p.html")),
            ("another user's page file in root's folders", others_file_in_roots_folders,
             None, os.path.join(c, "p.html")),
        ]
        for name, prepare, refused, written in cases:
            with self.subTest(name):
                subprocess.run(["rm", "-rf", b, disk])
                os.chmod(self.shared, 0o1777)
                self.make_home()
                prepare()
                r = self.run_as_me(server)
                self.assertEqual(leftovers(self.tmp), [])
                with open(os.path.join(notes, "p.html")) as f:
                    self.assertEqual(f.read(), "precious")
                self.assertEqual(os.listdir(notes), ["p.html"])
                if refused:
                    self.assertPanic(r, message=refused)
                    for top in (self.shared, disk):
                        for d, _, files in os.walk(top):
                            self.assertEqual([f for f in files if f.endswith(".html")], [], d)
                    continue
                self.assertEqual(r.status, 0, r.stderr)
                with open(written) as f:
                    self.assertEqual(f.read(), "new page")
                st = os.lstat(written)
                self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (self.ME, 0o644 & ~umask))

    def test_folder_swapped_for_a_link_between_two_pages(self):
        # A shared folder without the sticky bit: the other user may rename the user's folder.
        os.chmod(self.shared, 0o777)
        b = os.path.join(self.shared, "b")
        wiki = Wiki(books=[book(1, "b")], pages=[page(1, 1, "p1", html="one"),
                                                 page(2, 1, "p", html="two")])

        def answer(req):
            if req.path == "/api/pages/2":
                # Page 1's write runs on a thread of its own, which a loaded machine (a
                # sanitizer build beside other tests) may not have finished yet: the folder is
                # swapped once it holds the page.
                deadline = time.monotonic() + 20
                while not os.path.exists(os.path.join(b, "p1.html")) and time.monotonic() < deadline:
                    time.sleep(0.01)
                os.rename(b, b + "-old")
                self.link(os.path.join(self.home, "notes"), b, self.OTHER)
            return wiki(req)

        r = self.run_as_me(self.serve(answer))
        self.assertPanic(r, message=self.not_mine('not following symbolic link "%s"' % b))
        with open(os.path.join(self.home, "notes", "p.html")) as f:
            self.assertEqual(f.read(), "precious")
        self.assertEqual(self.tree(b + "-old"), {"p1.html": b"one"})
        self.assertEqual(leftovers(self.tmp), [])
