"""folvane-backup, night after night, against the scripted wiki.

One table of cases, each a list of nights that share one shape: what the wiki serves that
night (and how the run is disturbed), the options, the status expected, and what must then
hold in the destination. After every night, whatever its end, the same invariants are
checked: `current` is a link to a complete snapshot (or absent before the first success),
no snapshot was changed by a night that did not succeed, and no unfinished folder is left
except the one a refused promotion keeps. Each case is one test method, so that CTest runs
the cases in parallel (most of their time is the export's own pauses)."""

import ctypes
import json
import os
import random
import signal
import socket
import subprocess
import threading
import time
import unittest

import harness
from harness import ID, SECRET, Answer, E2ETestCase, Wiki, book, chapter, page

BACKUP_BIN = os.path.abspath(os.environ.get("FOLVANE_BACKUP_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "folvane-backup"))
NATIVE = unittest.skipIf(harness.TOOL_WRAPPER, "needs the native process")


def small_wiki(pages=3, text="v1"):
    """A book with a chapter; page i in the chapter when i is odd."""
    return Wiki(books=[book(1, "b")], chapters=[chapter(2, 1, "c")],
                pages=[page(10 + i, 1, "p%d" % i, chapter_id=2 if i % 2 else 0,
                            markdown="page %d %s" % (i, text)) for i in range(pages)])


# The "updated_at" of a page edited after the first night.
EDITED = "2024-02-03T04:05:06Z"


def page_path(i):
    return "b/c/p%d.md" % i if i % 2 else "b/p%d.md" % i


def down_url():
    """The URL of a port that nobody listens on."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return "http://127.0.0.1:%d" % port


class Night:
    """One run. `wiki(test)` gives the server's base URL (and may script the server);
    `during(test, proc, server)` runs while the backup runs (a signal, a second run);
    `check(test, result, before)` checks what the night left, `before` being the
    destination's snapshots as they were before it."""

    def __init__(self, wiki, status, args=(), during=None, check=None, result=None):
        self.wiki = wiki
        self.status = status
        self.args = list(args)
        self.during = during
        self.check = check
        self.result = result  # the "result" of status.json, when it must be written


def serve(make):
    """A night whose server is `make()` (a Wiki or a handler)."""
    def wiki(test):
        test.server = test.serve(make())
        return test.server.url
    return wiki


def same(wiki_obj):
    """The same Wiki object every night (the test mutates it in between)."""
    def wiki(test):
        test.server = test.serve(wiki_obj)
        return test.server.url
    return wiki


# ---- What a night must leave -------------------------------------------------------------

def snapshot_pages(test, name, want):
    """Snapshot `name` (or that of current) holds exactly the files of `want`."""
    root = os.path.join(test.dest, "current" if name is None else "snapshots/" + name)
    files = {k: v for k, v in test.tree(root).items() if not k.endswith("/")}
    test.assertEqual(files, want)


def pages_of(count, text="v1"):
    return {page_path(i): ("page %d %s" % (i, text)).encode() for i in range(count)}


def check_current(count, text="v1"):
    def check(test, result, before):
        snapshot_pages(test, None, pages_of(count, text))
    return check


def check_unchanged(test, result, before):
    test.assertEqual(test.snapshots(), before, "a night that failed changed the snapshots")


def check_message(fragment):
    def check(test, result, before):
        status = test.status_file()
        test.assertIn(fragment, status["error"])
        test.assertIn(fragment, result.stdout.splitlines()[-1])
    return check


def all_of(*checks):
    def check(test, result, before):
        for c in checks:
            c(test, result, before)
    return check


# ---- The disturbances --------------------------------------------------------------------

def signal_group(sig, wait_for_page):
    """Sends `sig` to the run's whole process group (as systemd stops a unit): at a random
    moment of the run (which takes about 2.5 s: from its start-up to its promotion), or
    once the first page was asked for."""
    def during(test, proc, server):
        if wait_for_page:
            test.wait_for(lambda: any(r.path.startswith("/api/pages/") for r in server.requests))
        else:
            time.sleep(random.uniform(0.0, 2.6))
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            pass  # the night was over before the signal: it is checked as a good one
    return during


def second_run(test, proc, server):
    """A second run while the first one exports: it must stop at once with 75."""
    test.wait_for(lambda: any(r.path == "/api/chapters" for r in server.requests))
    r = test.run_backup(server.url)
    test.assertEqual(r.status, 75, r.stderr)
    test.assertIn("another run is backing up into \"%s\"" % test.dest, r.stderr)
    test.assertEqual(r.stdout, "")


def check_one_run(test, result, before):
    """The server saw one run's requests only: three lists and six pages."""
    check_current(6)(test, result, before)
    test.assertEqual(len(test.server.requests), 3 + 6)


def session_of(pid):
    with open("/proc/%s/stat" % pid, "rb") as f:
        stat = f.read()
    return int(stat[stat.rindex(b")") + 2:].split()[3])  # the field after the name: state, ppid, pgrp, session


def poll_cmdlines(test, proc, server):
    """Reads the arguments of every process of the run (its session) while it lasts: the
    secret must never be there, and both the supervisor and its export child must have been
    seen."""
    seen = set()
    while proc.poll() is None:
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                if session_of(pid) != proc.pid:
                    continue
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    cmdline = f.read()
            except (OSError, ValueError, IndexError):
                continue
            test.assertNotIn(SECRET.encode(), cmdline)
            seen.add(pid)
    test.assertGreaterEqual(len(seen), 2, "the export child was never seen")


# ---- The cases ---------------------------------------------------------------------------

def changes_case():
    wiki = small_wiki(4)
    first = {}

    def change(test, result, before):
        first["name"] = test.current_name()
        first["inodes"] = {p: test.inode("current/" + p) for p in pages_of(4)}
        wiki.pages[0].update(markdown="page 0 v2", updated_at=EDITED)  # changed
        del wiki.pages[3]                                            # deleted
        wiki.pages.append(page(20, 1, "new", markdown="added"))      # added

    def linked(test, result, before):
        want = pages_of(3)
        want[page_path(0)] = b"page 0 v2"
        want["b/new.md"] = b"added"
        snapshot_pages(test, None, want)
        snapshot_pages(test, first["name"], pages_of(4))  # the first night's copy as it was
        for p in (page_path(1), page_path(2)):
            test.assertEqual(test.inode("current/" + p), first["inodes"][p], p)
        test.assertNotEqual(test.inode("current/" + page_path(0)), first["inodes"][page_path(0)])
        test.assertEqual(test.status_file()["linked"], 2)
        test.assertEqual(len(test.snapshots()), 2)

    return [Night(same(wiki), 0, check=change, result="success"),
            Night(same(wiki), 0, check=linked, result="success")]


def html_500_wiki():
    """Page 11, edited since the first night, fails with an HTML 500."""
    wiki = small_wiki(3)
    wiki.pages[1]["updated_at"] = EDITED
    wiki.page_answers[11] = Answer(b"<html><body>Internal Server Error</body></html>",
                                   status=500, headers=[("Content-Type", "text/html")])
    return wiki


def wiki_losing_a_page():
    """Lists three pages but no longer has the second one when it is fetched."""
    wiki = small_wiki(3)
    wiki.page_answers[11] = harness.json_answer(
        {"error": {"code": 404, "message": "Page not found"}}, status=404)
    return wiki


def check_lost_page(test, result, before):
    want = pages_of(3)
    del want[page_path(1)]
    snapshot_pages(test, None, want)
    test.assertEqual(test.status_file()["pages"], 2)
    test.assertIn("Skipped page 2/3 [Page 11]", result.stdout)


def capped_wiki():
    wiki = small_wiki(5)
    wiki.lists["pages"] = lambda offset, count: [
        {k: v for k, v in p.items() if k not in Wiki.LIST_FIELDS} for p in wiki.pages][offset:offset + 2]
    return wiki


def check_capped(test, result, before):
    check_message("the wiki reported 5 pages but only 2 arrived")(test, result, before)
    # Refused, so not retried, and kept for inspection.
    test.assertEqual(sum(r.path == "/api/books" for r in test.server.requests), 1)
    test.assertEqual(len(test.unfinished()), 1)


def never_answers():
    release = threading.Event()

    def handler(req):
        release.wait(60)
        return Answer(b"", status=500)
    return handler


def flaky_wiki():
    """Fails the first night's first attempt with an HTML 500, then serves the wiki."""
    wiki = small_wiki(2)
    state = {"failed": False}

    def handler(req):
        if not state["failed"]:
            state["failed"] = True
            return Answer(b"<html>busy</html>", status=500)
        return wiki(req)
    return handler


def check_retried(test, result, before):
    check_current(2)(test, result, before)
    test.assertEqual(sum(r.path == "/api/books" for r in test.server.requests), 2)
    test.assertIn("trying once more in 1 s", result.stderr)


def check_status_and_metrics(result_name, success_kept):
    def check(test, result, before):
        status = test.status_file()
        test.assertEqual(status["result"], result_name)
        test.assertEqual(status["status"], result.status)
        with open(test.metrics) as f:
            metrics = f.read()
        label = '{dest="%s"}' % test.dest
        values = dict(line.rsplit(" ", 1) for line in metrics.splitlines()
                      if not line.startswith("#"))
        test.assertEqual(values["folvane_backup_last_run_success" + label],
                         "1" if result.status == 0 else "0")
        test.assertEqual(values["folvane_backup_last_run_status" + label], str(result.status))
        success = values["folvane_backup_last_success_timestamp_seconds" + label]
        test.assertEqual(int(success), status["last_success_timestamp"])
        if success_kept:
            test.assertEqual(int(success), test.last_success)
        test.last_success = int(success)
        test.assertEqual(os.stat(test.metrics).st_mode & 0o777, 0o644)
    return check


def retention_case():
    wiki = small_wiki(2)
    nights = []
    for n in range(5):
        def change(test, result, before, n=n):
            test.names.append(test.current_name())
            test.assertEqual(test.snapshots(), test.names[-3:])
            wiki.pages[0].update(markdown="night %d" % (n + 1), revision_count=n + 2)
        nights.append(Night(same(wiki), 0, ["--keep", "3"], check=change, result="success"))
    return nights


def stop_case(sig):
    """A good night, then full nights stopped by `sig` at random moments, then a good night."""
    wiki = small_wiki(6)

    def stopped(test, result, before):
        check_current(6)(test, result, before)
        test.stops.append(result.status)

    def after(test, result, before):
        check_current(6)(test, result, before)
        test.assertTrue(any(status != 0 for status in test.stops), test.stops)

    nights = [Night(same(wiki), 0, check=check_current(6))]
    for _ in range(3):
        nights.append(Night(same(wiki), None, ["--full"],
                            during=signal_group(sig, sig == signal.SIGKILL), check=stopped))
    nights.append(Night(same(wiki), 0, check=after))
    return nights


def on_small_tmpfs(make):
    """The first night of the disk-full case: the destination becomes a small tmpfs, mounted
    in a mount namespace of this test's process alone (needs root)."""
    def wiki(test):
        if not harness.can_unshare():
            test.skipTest("needs root and mount namespaces")
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.unshare(0x00020000) != 0:  # CLONE_NEWNS
            test.skipTest("unshare: " + os.strerror(ctypes.get_errno()))
        subprocess.run(["mount", "--make-rprivate", "/"], check=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k,mode=0755", "tmpfs", test.dest],
                       check=True)
        test.addCleanup(subprocess.run, ["umount", test.dest])  # before the folder is removed
        return serve(make)(test)
    return wiki


def big_wiki():
    wiki = small_wiki(3)
    wiki.pages[2].update(markdown="x" * (512 * 1024), updated_at=EDITED)
    return wiki


CASES = {
    "good night": [
        Night(serve(lambda: small_wiki(3)), 0, result="success",
              check=all_of(check_current(3), lambda test, r, b: test.assertEqual(
                  (r.stdout.splitlines()[0], len(test.snapshots()),
                   test.status_file()["pages"], test.status_file()["snapshot"]),
                  ("Fetching books...", 1, 3, test.current_name())))),
    ],
    "changed, added and deleted pages": changes_case(),
    "server down": [
        Night(serve(lambda: small_wiki(2)), 0),
        Night(lambda test: down_url(), 1, result="failed", check=all_of(
            check_unchanged, check_current(2), check_message("panic: "))),
    ],
    "html 500 in the middle": [
        Night(serve(lambda: small_wiki(3)), 0),
        Night(serve(html_500_wiki), 1, result="failed",
              check=all_of(check_unchanged, check_current(3), check_message("panic: "))),
    ],
    "sigterm to the group": stop_case(signal.SIGTERM),
    "sigkill to the group": stop_case(signal.SIGKILL),
    "two runs at once": [
        Night(serve(lambda: small_wiki(6)), 0, during=second_run, check=check_one_run),
    ],
    "empty catalogue": [
        Night(serve(lambda: small_wiki(3)), 0),
        Night(serve(lambda: Wiki()), 3, result="refused", check=all_of(
            check_unchanged, check_current(3),
            check_message("the export holds no pages while current holds 3"))),
        # The refused export stays until the next run, which removes it.
        Night(serve(lambda: small_wiki(3)), 0, check=check_current(3)),
    ],
    "share below the minimum": [
        Night(serve(lambda: small_wiki(5)), 0),
        Night(serve(lambda: small_wiki(2)), 3, ["--min-share", "50"], result="refused",
              check=all_of(check_unchanged, check_current(5), check_message(
                  "the export holds 2 pages, fewer than 50% of the 5 in current"))),
        Night(serve(lambda: small_wiki(2)), 0, ["--accept-shrink"], check=check_current(2)),
    ],
    "a page deleted during the run": [
        Night(serve(wiki_losing_a_page), 0, result="success", check=check_lost_page),
    ],
    "lists capped below 200": [
        Night(serve(capped_wiki), 3, ["--retry-after", "1s"], result="refused", check=check_capped),
    ],
    "time limit": [
        Night(serve(never_answers), 124, ["--max-runtime", "3s"], result="timeout",
              check=lambda test, r, b: test.assertLess(test.status_file()["duration_seconds"], 8)),
    ],
    "retry after a failed export": [
        Night(serve(flaky_wiki), 0, ["--retry-after", "1s"], result="success", check=check_retried),
    ],
    "retention over five nights": retention_case(),
    "status and metrics": [
        Night(serve(lambda: small_wiki(2)), 0, ["--quiet"], result="success",
              check=all_of(check_status_and_metrics("success", False),
                           lambda test, r, b: test.assertEqual(len(r.stdout.splitlines()), 1))),
        Night(lambda test: down_url(), 1, result="failed",
              check=check_status_and_metrics("failed", True)),
    ],
    "disk full": [
        Night(on_small_tmpfs(lambda: small_wiki(3)), 0, check=check_current(3)),
        Night(serve(big_wiki), 1, result="failed", check=all_of(
            check_unchanged, check_current(3), check_message("No space left on device"),
            # The export's temporary files went with its folder.
            lambda test, r, b: test.assertEqual(test.unfinished(), []))),
    ],
    "secret never on a command line": [
        Night(serve(lambda: small_wiki(3)), 0, during=poll_cmdlines, check=check_current(3)),
    ],
}


class TestNights(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.dest = os.path.join(self.tmp, "backup")
        os.mkdir(self.dest)
        self.secret_file = os.path.join(self.tmp, "token-secret")
        with open(self.secret_file, "w") as f:
            f.write(SECRET + "\n")
        os.chmod(self.secret_file, 0o600)
        self.metrics = os.path.join(self.tmp, "wiki.prom")
        self.names = []
        self.stops = []
        self.last_success = None
        self.server = None

    # ---- helpers ----

    def command(self, url, *extra):
        return harness.tool_command(BACKUP_BIN) + [
            "--base-url", url, "--token-id", ID, "--token-secret-file", self.secret_file,
            "--dest", self.dest, "--metrics-file", self.metrics] + list(extra)

    def run_backup(self, url, *extra):
        proc = subprocess.run(self.command(url, *extra), cwd=self.tmp, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
                              env=harness.TOOL_ENV)
        result = harness.Result(proc, self.tmp)
        self.assertNotIn(SECRET, result.stdout + result.stderr)
        return result

    def wait_for(self, condition, timeout=30):
        end = time.monotonic() + timeout
        while not condition():
            self.assertLess(time.monotonic(), end, "timed out waiting")
            time.sleep(0.01)

    def snapshots(self):
        d = os.path.join(self.dest, "snapshots")
        return sorted(n for n in os.listdir(d) if not n.startswith(".")
                      and not n.endswith(".manifest")) if os.path.isdir(d) else []

    def unfinished(self):
        d = os.path.join(self.dest, "snapshots")
        return [n for n in os.listdir(d) if n.startswith(".")
                and not n.endswith(".manifest")] if os.path.isdir(d) else []

    def manifests(self):
        """The folders that the manifests in snapshots/ belong to."""
        d = os.path.join(self.dest, "snapshots")
        return sorted(n[:-len(".manifest")] for n in os.listdir(d)
                      if n.endswith(".manifest")) if os.path.isdir(d) else []

    def current_name(self):
        target = os.readlink(os.path.join(self.dest, "current"))
        self.assertTrue(target.startswith("snapshots/"), target)
        return target[len("snapshots/"):]

    def inode(self, rel):
        return os.lstat(os.path.join(self.dest, rel)).st_ino

    def status_file(self):
        with open(os.path.join(self.dest, "status.json")) as f:
            return json.load(f)

    def snapshot_trees(self):
        return {n: self.tree(os.path.join(self.dest, "snapshots", n)) for n in self.snapshots()}

    # ---- the driver ----

    def run_case(self, name):
        for number, night in enumerate(CASES[name], 1):
            with self.subTest(night=number):
                self.run_night(night)

    def run_night(self, night):
        before = self.snapshots()
        trees = self.snapshot_trees()
        current = os.path.islink(os.path.join(self.dest, "current")) and self.current_name()
        url = night.wiki(self)
        if night.during is None:
            result = self.run_backup(url, *night.args)
        else:
            proc = subprocess.Popen(self.command(url, *night.args), cwd=self.tmp,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, env=harness.TOOL_ENV,
                                    start_new_session=True)
            out = {}
            reader = threading.Thread(target=lambda: out.update(zip(("o", "e"), proc.communicate())))
            reader.start()
            try:
                night.during(self, proc, self.server)
            finally:
                reader.join(120)
            proc.stdout, proc.stderr = out.get("o", b""), out.get("e", b"")
            result = harness.Result(proc, self.tmp)
            self.assertNotIn(SECRET, result.stdout + result.stderr)
        # A night stopped by a signal may still have finished before the signal came.
        if night.status is not None:
            self.assertEqual(result.status, night.status, result.stdout + result.stderr)
        elif result.status != 0:
            self.assertIn(result.status, (-signal.SIGTERM, -signal.SIGKILL), result.stderr)
        succeeded = result.status == 0

        # The invariants of every night.
        if succeeded:
            self.assertEqual(self.current_name(), self.snapshots()[-1])
            self.assertNotEqual(self.current_name(), current)
        else:
            self.assertEqual(current and self.current_name(), current)
            for n in set(before) & set(self.snapshots()):
                self.assertEqual(self.tree(os.path.join(self.dest, "snapshots", n)), trees[n], n)
            self.assertEqual(self.snapshots(), before)
        if result.status != 3 and result.status != -signal.SIGKILL:
            self.assertEqual(self.unfinished(), [])
        # A manifest lies beside each snapshot made since there were manifests, and beside
        # nothing else but a folder kept unfinished.
        self.assertLessEqual(set(self.manifests()), set(self.snapshots() + self.unfinished()))
        if succeeded:
            self.assertIn(self.current_name(), self.manifests())
        if night.result is not None:
            self.assertEqual(self.status_file()["result"], night.result)
        if night.check:
            night.check(self, result, before)

    # ---- one method per case ----

    def test_good_night(self):
        self.run_case("good night")

    def test_changed_added_and_deleted_pages(self):
        self.run_case("changed, added and deleted pages")

    def test_server_down(self):
        self.run_case("server down")

    def test_html_500_in_the_middle(self):
        self.run_case("html 500 in the middle")

    def test_sigterm_to_the_group(self):
        self.run_case("sigterm to the group")

    def test_sigkill_to_the_group(self):
        self.run_case("sigkill to the group")

    def test_two_runs_at_once(self):
        self.run_case("two runs at once")

    def test_empty_catalogue(self):
        self.run_case("empty catalogue")

    def test_share_below_the_minimum(self):
        self.run_case("share below the minimum")

    def test_a_page_deleted_during_the_run(self):
        self.run_case("a page deleted during the run")

    def test_lists_capped_below_200(self):
        self.run_case("lists capped below 200")

    def test_time_limit(self):
        self.run_case("time limit")

    def test_retry_after_a_failed_export(self):
        self.run_case("retry after a failed export")

    def test_retention_over_five_nights(self):
        self.run_case("retention over five nights")

    def test_status_and_metrics(self):
        self.run_case("status and metrics")

    def test_disk_full(self):
        self.run_case("disk full")

    @NATIVE
    def test_secret_never_on_a_command_line(self):
        self.run_case("secret never on a command line")


# Settings refused before any request: what is given (the command line after the program's
# path, with {dest}, {secret} and {conf} filled in; the configuration file's text, if any),
# and the message on standard error. The secret file is 0600 unless the case says otherwise.
REFUSED = [
    ("unknown key in the file", ["--config", "{conf}"],
     "base-url = {url}\ntoken-id = tokid\nbse-url = x\n", None,
     'folvane-backup: {conf}:3: unknown key "bse-url"'),
    ("missing destination", ["--base-url", "{url}", "--token-id", "tokid",
                             "--token-secret-file", "{secret}"], None, None,
     'folvane-backup: missing setting "dest": give --dest or "dest = ..." in the configuration '
     'file'),
    ("world-readable secret", ["--config", "{conf}"],
     "base-url = {url}\ntoken-id = tokid\ntoken-secret-file = {secret}\ndest = {dest}\n", 0o644,
     'folvane-backup: "token-secret-file" ({conf}:3): "{secret}": readable by every user (mode '
     '0644); make it readable by its owner only (chmod 600)'),
    ("unreadable secret", ["--base-url", "{url}", "--token-id", "tokid",
                           "--token-secret-file", "{secret}.missing", "--dest", "{dest}"], None, None,
     'folvane-backup: --token-secret-file: "{secret}.missing": No such file or directory'),
    ("destination not a directory", ["--base-url", "{url}", "--token-id", "tokid",
                                     "--token-secret-file", "{secret}", "--dest", "{secret}"],
     None, None, 'folvane-backup: --dest: "{secret}" is not a directory'),
    ("missing configuration file", ["--config", "{conf}"], None, None,
     'folvane-backup: configuration file "{conf}": No such file or directory'),
    ("bad duration", ["--config", "{conf}", "--max-runtime", "6 hours"],
     "base-url = {url}\ntoken-id = tokid\ntoken-secret-file = {secret}\ndest = {dest}\n", None,
     'folvane-backup: --max-runtime: not a duration (a whole number with s, m or h, such as '
     '90m): "6 hours"'),
    ("a secret as an option value", ["--config", "{conf}", "--token-secret", "s3cret"],
     "dest = {dest}\n", None, 'folvane-backup: unrecognized option "--token-secret"'),
]


class TestSettings(E2ETestCase):
    def test_refused_settings(self):
        server = self.serve(small_wiki(1))
        for label, args, conf_text, secret_mode, message in REFUSED:
            with self.subTest(label):
                case = os.path.join(self.tmp, label.replace(" ", "-"))
                os.mkdir(case)
                names = {"dest": os.path.join(case, "dest"), "secret": os.path.join(case, "secret"),
                         "conf": os.path.join(case, "w.conf"), "url": server.url}
                os.mkdir(names["dest"])
                with open(names["secret"], "w") as f:
                    f.write(SECRET + "\n")
                os.chmod(names["secret"], secret_mode or 0o600)
                if conf_text is not None:
                    with open(names["conf"], "w") as f:
                        f.write(conf_text.format(**names))
                proc = subprocess.run(harness.tool_command(BACKUP_BIN) +
                                      [a.format(**names) for a in args],
                                      cwd=case, stdin=subprocess.DEVNULL, capture_output=True,
                                      env=harness.TOOL_ENV, timeout=30)
                err = proc.stderr.decode()
                self.assertEqual(proc.returncode, 2, err)
                self.assertEqual(err.splitlines()[0], message.format(**names))
                self.assertEqual(proc.stdout, b"")
                self.assertEqual(os.listdir(names["dest"]), [])  # not even the lock file
        self.assertEqual(server.requests, [])


if __name__ == "__main__":
    unittest.main()
