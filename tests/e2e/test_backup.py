"""folvane-backup, night after night, against the scripted wiki.

One table of cases, each a list of nights that share one shape: what the wiki serves that
night (and how the run is disturbed), the options, the status expected, and what must then
hold in the destination. After every night, whatever its end, the same invariants are
checked: `current` is a link to a complete snapshot (or absent before the first success),
no snapshot was changed by a night that did not succeed, and no unfinished folder is left
but one with its journal, which a night cut short keeps for the next to take up (or a
refused promotion keeps). Each case is one test method, so that CTest runs
the cases in parallel (most of their time is the export's own pauses)."""

import calendar
import ctypes
import hashlib
import json
import os
import pwd
import random
import re
import shutil
import signal
import subprocess
import threading
import time
import unittest

import full_export
import harness
from test_http import closed_port
from harness import ID, SECRET, Answer, E2ETestCase, Wiki, book, chapter, page

BACKUP_BIN = os.path.abspath(os.environ.get("FOLVANE_BACKUP_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "folvane-backup"))
NATIVE = unittest.skipIf(harness.TOOL_WRAPPER, "needs the native process")


def small_wiki(pages=3, text="v1"):
    """A book with a chapter; page i in the chapter when i is odd. Each `text` is a version
    of the pages with a revision count of its own, as an edit in the wiki gives it, so that
    an incremental night fetches the pages whose text changed."""
    revision = 1 + int(hashlib.sha256(text.encode()).hexdigest()[:6], 16)
    return Wiki(books=[book(1, "b")], chapters=[chapter(2, 1, "c")],
                pages=[page(10 + i, 1, "p%d" % i, chapter_id=2 if i % 2 else 0,
                            markdown="page %d %s" % (i, text), revision_count=revision)
                       for i in range(pages)])


# The "updated_at" of a page edited after the first night.
EDITED = "2024-02-03T04:05:06Z"


def page_path(i):
    return "b/c/p%d.md" % i if i % 2 else "b/p%d.md" % i


def down_url():
    """The URL of a port that nobody listens on (or can, while the test runs)."""
    return "http://127.0.0.1:%d" % closed_port()


class Night:
    """One run. `wiki(test)` gives the server's base URL (and may script the server);
    `during(test, proc, server)` runs while the backup runs (a signal, a second run);
    `check(test, result, before)` checks what the night left, `before` being the
    destination's snapshots as they were before it."""

    def __init__(self, wiki, status, args=(), during=None, check=None, result=None, clock=None,
                 conf=None, shim=None, leaves_unfinished=False):
        self.wiki = wiki
        self.status = status
        self.args = list(args)
        self.during = during
        self.check = check
        self.result = result  # the "result" of status.json, when it must be written
        self.clock = clock  # the wall clock's UTC time the night starts at (clock_shim.c)
        self.conf = conf  # the text of a configuration file given with --config
        self.shim = shim  # the fault of dest_shim.c that the destination has this night
        self.leaves_unfinished = leaves_unfinished  # an unfinished folder of someone else's


class ByHand:
    """A change made by hand between nights (--pin, --unpin, --rollback): only --dest and
    `args`, no wiki. `check(test, result)` checks its outcome; the snapshots' trees must be
    as they were."""

    def __init__(self, args, status, check=None, stdout=None):
        self.args = list(args)
        self.status = status
        self.check = check
        self.stdout = stdout  # the one line expected, "{n}" standing for the snapshot numbered n


def serve(make):
    """A night whose server is `make()` (a Wiki or a handler)."""
    def wiki(test):
        test.server = test.serve(make())
        return test.server.url
    return wiki


def same_server(test):
    """The server of the night before, its requests forgotten."""
    test.server.requests.clear()
    return test.server.url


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
            return  # the night was over before the signal: it is checked as a good one
        # The export child holds the lock until the system has torn it down, which on a
        # loaded machine may come after its supervisor's end; the next night, a day later
        # in real life, starts once the whole group is gone.
        test.wait_for(lambda: not harness.group_alive(proc.pid))
    return during


def signal_group_writing(sig, kind):
    """Sends `sig` to the run's whole process group while the temporary file of the unfinished
    snapshot's `kind` ("manifest" or "titles") is there (held by the shim at its fsync)."""
    pattern = re.compile(r"\.\.unfinished-[^.]*\.%s\..*\.tmp" % kind)

    def during(test, proc, server):
        snapshots = os.path.join(test.dest, "snapshots")
        test.wait_for(lambda: os.path.isdir(snapshots) and
                      any(pattern.fullmatch(n) for n in os.listdir(snapshots)))
        os.killpg(proc.pid, sig)
        test.wait_for(lambda: not harness.group_alive(proc.pid))
    return during


def check_stopped_while_writing(test, result, before):
    """A night stopped once every page was fetched, in a write beside its folder: the folder
    is kept for the next night, and the write's temporary file is gone with the night."""
    status = test.status_file()
    test.assertEqual((status["result"], status["pages_fetched"]), ("stopped", 3))
    test.assertIn(status["kept"], test.unfinished())
    test.assertEqual([n for n in os.listdir(os.path.join(test.dest, "snapshots"))
                      if n.endswith(".tmp")], [])


def second_run(test, proc, server):
    """A second run while the first one exports: it must stop at once with 75."""
    test.wait_for(lambda: any(r.path == "/api/chapters" for r in server.requests))
    r = test.run_backup(server.url)
    test.assertEqual(r.status, 75, r.stderr)
    # Its one line on standard output, which the README's cron line does not mail for 75.
    test.assertIn("another run is backing up into \"%s\"" % test.dest, r.stdout)
    test.assertEqual(r.stderr, "")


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
    # The first attempt's messages are held back; one warning line says what it met.
    test.assertIn("folvane-backup: the export failed, trying once more in 1 s: panic: ",
                  result.stdout)
    test.assertRegex(result.stderr, "^folvane-backup: the export succeeded only on its retry; "
                     "the first attempt failed: panic: [^\n]*, status 500[^\n]*\n$")
    check_warnings("retry")(test, result, before)


def check_warnings(*kinds):
    """The night's warnings are of `kinds`, in that order: in status.json, counted in the
    metrics, and each message a line of standard error (which --quiet leaves alone)."""
    def check(test, result, before):
        with open(os.path.join(test.dest, "status.json")) as f:
            warnings = json.load(f)["warnings"]
        test.assertEqual([w["kind"] for w in warnings], list(kinds), warnings)
        test.assertEqual(metric_values(test)["folvane_backup_last_run_warnings"], str(len(kinds)))
        for w in warnings:
            test.assertIn("folvane-backup: " + w["message"], result.stderr.splitlines())
    return check


def check_retry_failed(test, result, before):
    # The first attempt's messages were held back and told in one line; the second's are
    # passed on as they came.
    test.assertIn("folvane-backup: the export failed, trying once more in 1 s: panic: Get ",
                  result.stdout)
    test.assertEqual(result.stderr.count("panic: "), 1, result.stderr)
    test.assertTrue(result.stderr.startswith("panic: Get "), result.stderr)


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


def metric_values(test, dest=None):
    """{name: value} of the metrics file, for the label of `dest` (the test's destination by
    default); every sample must carry that label."""
    with open(test.metrics) as f:
        samples = [line.rsplit(" ", 1) for line in f.read().splitlines() if not line.startswith("#")]
    label = '{dest="%s"}' % (dest or test.dest)
    test.assertTrue(all(name.endswith(label) for name, _ in samples), samples)
    return {name[:-len(label)]: value for name, value in samples}


def check_no_success_known(test, result, before):
    test.assertIsNone(test.status_file()["last_success_timestamp"])
    test.assertEqual(metric_values(test)["folvane_backup_last_success_timestamp_seconds"], "0")


def through_link(test):
    """Serves the wiki; the night is given the destination through a symbolic link."""
    os.symlink(test.dest, os.path.join(test.tmp, "dest-link"))
    return serve(lambda: small_wiki(2))(test)


def check_label_as_given(test, result, before):
    values = metric_values(test, os.path.join(test.tmp, "dest-link"))
    test.assertEqual(values["folvane_backup_last_run_success"], "1")


def rejected_token():
    """A wiki that knows another token, and repeats the one it got in its message."""
    def handler(req):
        return harness.json_answer({"error": {"code": 401, "message": "bad token %s" % req.header(
            "Authorization")}}, status=401)
    return handler


def check_401(test, result, before):
    want = ('panic: unexpected end of JSON input; request: GET "%s/api/books?count=200&offset=0", '
            'status 401, message "bad token Token %s:<token secret>"' % (test.server.url, ID))
    test.assertEqual(test.status_file()["error"], want)
    test.assertEqual(result.stdout.splitlines()[-1],
                     "folvane-backup: the export failed, current unchanged: " + want)
    # The export's abort and its request line, with no trace after them.
    request = want[want.index("; request: ") + 2:]
    test.assertEqual(result.stderr, want[:want.index("; request: ")] + "\n" + request + "\n")


def first_page_held(test):
    """The server of the night before, its requests forgotten, holding back its answers to
    pages until `test.pages_released` is set."""
    url = same_server(test)
    handler, test.pages_released = test.server.handler, threading.Event()

    def held(req):
        if req.path.startswith("/api/pages/"):
            test.pages_released.wait(60)
        return handler(req)
    test.server.handler = held
    return url


def kill_supervisor(test, proc, server):
    """SIGKILL to the supervisor alone while the export waits for its first page
    (first_page_held, so that however slow the machine the night cannot end first): its
    child follows, and nothing is left to write the status file."""
    test.wait_for(lambda: any(r.path.startswith("/api/pages/") for r in server.requests))
    os.kill(proc.pid, signal.SIGKILL)
    # The child holds the lock until it is gone, which on a loaded machine may come well
    # after its supervisor's end: the next night, a day later in real life, starts after it.
    test.wait_for(lambda: not harness.group_alive(proc.pid))
    test.pages_released.set()


def check_left_running(test, result, before):
    status = test.status_file()
    test.assertEqual((status["result"], status["status"], status["end"]), ("running", None, None))
    test.killed_start = status["start"]


def remove_snapshots_by_hand(*numbers):
    """Snapshots the case made, numbered, removed as an administrator would: folder and
    manifest."""
    def check(test, result, before):
        for n in numbers:
            shutil.rmtree(os.path.join(test.dest, "snapshots", test.made[n]))
            os.unlink(os.path.join(test.dest, "snapshots", test.made[n] + ".manifest"))
    return check


def check_vanished(test, result, before):
    """Current's snapshot (3) and an older one (1) were removed by hand: both are named, and
    the night built on the newest left (2)."""
    check_warnings("vanished", "vanished")(test, result, before)
    snapshots = os.path.join(test.dest, "snapshots")
    test.assertEqual(result.stderr, "".join(
        "folvane-backup: snapshot %s%s is gone from \"%s\" (removed by hand?); %s\n" % (
            test.made[n], ", which current named," if n == 3 else "", snapshots,
            "this night builds on " + test.made[2] if n == 3 else "the history forgets it")
        for n in (3, 1)))
    test.assertIn("; incremental night, 0 pages fetched, 2 linked", result.stdout)
    with open(os.path.join(test.dest, "history")) as f:
        history = f.read()
    test.assertNotIn(test.made[1], history)
    test.assertNotIn(test.made[3], history)


def check_killed_reported(test, result, before):
    check_current(3)(test, result, before)
    check_warnings("killed-run")(test, result, before)
    test.assertEqual(test.status_file()["previous_killed"], test.killed_start)
    test.assertIn("folvane-backup: the run that started at %s never ended" % test.killed_start,
                  result.stderr)


def check_verify_clean(test, result, before):
    """--verify finds every snapshot whole, each with its manifest."""
    r = test.run_backup(None, command=harness.tool_command(BACKUP_BIN) +
                        ["--dest", test.dest, "--verify"])
    test.assertEqual(r.status, 0, r.stdout + r.stderr)
    test.assertNotIn("no manifest", r.stdout + r.stderr)
    test.assertLessEqual(set(test.snapshots()), set(test.manifests()))


def fill_disk(test, result, before):
    """Fills the tmpfs of the destination, after the night that made the first snapshot."""
    with open(os.path.join(test.dest, "filler"), "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"x" * 4096)
        except OSError:
            pass


def check_status_lost_metrics_kept(test, result, before):
    check_unchanged(test, result, before)
    test.assertIn('folvane-backup: write "%s/status.json": No space left on device'
                  % test.dest, result.stderr)
    values = metric_values(test)
    test.assertEqual((values["folvane_backup_last_run_status"],
                      values["folvane_backup_last_run_success"]), ("1", "0"))
    test.assertEqual(int(values["folvane_backup_last_success_timestamp_seconds"]),
                     test.last_success)


def remember_success(test, result, before):
    test.last_success = test.status_file()["last_success_timestamp"]


def plant_leftovers(test, result, before):
    """What an administrator keeps beside the program's own leftovers."""
    os.mkdir(os.path.join(test.dest, ".current.keep"))
    os.symlink("snapshots/x", os.path.join(test.dest, ".current.12345"))
    with open(os.path.join(test.dest, ".status.json.12345.0.tmp"), "w") as f:
        f.write("half")
    with open(os.path.join(test.dest, ".status.json.mine"), "w") as f:
        f.write("kept")


def check_only_own_leftovers_removed(test, result, before):
    test.assertEqual(sorted(n for n in os.listdir(test.dest) if n.startswith(".") and n != ".lock"),
                     [".current.keep", ".status.json.mine"])


def second_run_lock_file_removed(test, proc, server):
    """What an administrator does with a lock file that looks stale, then a second run: the
    lock is on the folder itself, so the second run still finds it held."""
    test.wait_for(lambda: any(r.path == "/api/chapters" for r in server.requests))
    for name in (".lock", "lock"):
        if os.path.lexists(os.path.join(test.dest, name)):
            os.unlink(os.path.join(test.dest, name))
    second_run(test, proc, server)


def replace_unfinished(test, proc, server):
    """Once the export writes, its folder is moved away and an empty one of the same name put
    in its place."""
    test.wait_for(lambda: any(r.path.startswith("/api/pages/") for r in server.requests))
    # The titles are written beside the folder while the pages are fetched: the folder is
    # the one that is a folder.
    [name] = [n for n in test.unfinished()
              if os.path.isdir(os.path.join(test.dest, "snapshots", n))]
    path = os.path.join(test.dest, "snapshots", name)
    os.rename(path, os.path.join(test.tmp, "moved-away"))
    os.mkdir(path)


def check_no_probe_left(test, result, before):
    test.assertEqual([n for n in os.listdir(test.dest) if n.startswith(".probe.")], [])


def retention_case():
    wiki = small_wiki(2)
    nights = []
    for n in range(5):
        def change(test, result, before, n=n):
            test.names.append(test.current_name())
            test.assertEqual(test.snapshots(), test.names[-3:])
            # Only a page's content changed: every snapshot's titles are one file, which
            # outlives the names pruned, and reads back whole under each name kept.
            titles = [os.path.join(test.dest, "snapshots", name + ".titles")
                      for name in test.snapshots()]
            test.assertEqual(len({os.stat(t).st_ino for t in titles}), 1)
            for t in titles:
                test.assertEqual(harness.read_titles(t).splitlines()[-1], "end 4")
            wiki.pages[0].update(markdown="night %d" % (n + 1), revision_count=n + 2)
        nights.append(Night(same(wiki), 0, ["--keep", "3"], check=change, result="success"))
    return nights


def bases_case():
    """Five nights of a wiki of 60 pages, one changed a night, keeping 3: each later night's
    manifest says only what differs from the first night's, which is kept as their base in
    snapshots/.manifests once its snapshot is pruned, and every reader reads them whole."""
    wiki = small_wiki(60)
    nights = []
    for n in range(5):
        def check(test, result, before, n=n):
            test.names.append(test.current_name())
            snapshots = os.path.join(test.dest, "snapshots")
            heads = [harness.read_titles(os.path.join(snapshots, name + ".manifest"))
                     .splitlines()[:4] for name in test.snapshots()]
            test.assertEqual(heads[-1][0], "folvane-backup manifest %d" % (2 if n else 1))
            test.assertEqual([h[3] for h in heads if h[0].endswith(" 2")],
                             ["base " + test.names[0]] * min(n, 3 if n > 2 else n))
            test.assertEqual(os.listdir(os.path.join(snapshots, ".manifests")) if n else [],
                             [test.names[0] + ".manifest"] if n else [])
            # The whole manifest, read through the base, describes the snapshot's files.
            root = os.path.join(snapshots, test.names[-1])
            lines = harness.read_manifest(root + ".manifest").splitlines()
            test.assertEqual(lines[-1], "end 60")
            for e in map(json.loads, lines[3:-1]):
                with open(os.path.join(root, e["path"]), "rb") as f:
                    test.assertEqual(hashlib.sha256(f.read()).hexdigest(), e["sha256"], e)
            wiki.pages[n].update(markdown="night %d" % (n + 1), revision_count=n + 2)
        nights.append(Night(same(wiki), 0, ["--keep", "3"], check=check, result="success"))

    def verified(test, result):
        test.assertEqual(result.stdout.splitlines(), [
            "%s: verified: all 60 files match the manifest" % name for name in test.names[-3:]])

    def changes(test, result):
        test.assertEqual(result.stdout.splitlines()[-1], "2 pages differ from %s to %s: 0 added, "
                         "2 changed, 0 moved, 0 removed" % (test.names[2], test.names[4]))
    return nights + [ByHand(["--verify"], 0, check=verified),
                     ByHand(["--changes", "--from", "{3}", "--to", "{5}"], 0, check=changes)]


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
        harness.require(test, "mount")
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.unshare(0x00020000) != 0:  # CLONE_NEWNS
            test.skipTest("unshare: " + os.strerror(ctypes.get_errno()))
        # Where / is no mount point (a chroot, as package builders use) it cannot be made
        # private, and a tmpfs mounted here could show outside: the case cannot run.
        for cmd in (["mount", "--make-rprivate", "/"],
                    ["mount", "-t", "tmpfs", "-o", "size=256k,mode=0755", "tmpfs", test.dest]):
            done = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True)
            if done.returncode != 0:
                test.skipTest("cannot mount a small tmpfs here (%s: %s)"
                              % (" ".join(cmd[:2]), done.stderr.strip()))
        test.addCleanup(subprocess.run, ["umount", test.dest])  # before the folder is removed
        return serve(make)(test)
    return wiki


def slide_night(pages, status, *args, check=None):
    return Night(serve(lambda: small_wiki(pages)), status, args, check=check,
                 result="success" if status == 0 else "refused")


def capped_without_total(total):
    """Five pages, of which the list gives three (a cap below 200) and, as "total", `total`
    (ABSENT: no member)."""
    wiki = small_wiki(5)
    wiki.lists["pages"] = lambda offset, count: [
        {k: v for k, v in p.items() if k not in Wiki.LIST_FIELDS} for p in wiki.pages][offset:offset + 3]

    def handler(req):
        answer = wiki(req)
        if req.path == "/api/pages":
            body = json.loads(answer.body)
            if total is ABSENT:
                del body["total"]
            else:
                body["total"] = total
            answer = harness.json_answer(body)
        return answer
    return handler


ABSENT = object()


def colliding_wiki():
    """Three pages, two of them with one slug in one book: one file for both."""
    return Wiki(books=[book(1, "b")],
                pages=[page(10, 1, "same", markdown="first"), page(11, 1, "same", markdown="second"),
                       page(12, 1, "other", markdown="third")])


def check_collision(test, result, before):
    status = test.status_file()
    test.assertEqual((status["pages_listed"], status["pages"], status["files"],
                      status["pages_over_another"]), (3, 3, 2, 1))
    test.assertIn(": 3 pages listed, 3 written, 2 files (1 page wrote over another's file: slugs "
                  "that collide), ", result.stdout.splitlines()[-1])
    snapshot_pages(test, None, {"b/same.md": b"second", "b/other.md": b"third"})


def check_snapshots(*numbers):
    """The snapshots left are those numbered `numbers`: the first that the case made, the
    second, ..."""
    def check(test, result, before):
        test.assertEqual(sorted(test.snapshots()), sorted(test.made[n] for n in numbers))
    return check


def day(text):
    """The Unix time of the UTC time `text`, such as "2030-01-30 03:15"."""
    return calendar.timegm(time.strptime(text, "%Y-%m-%d %H:%M"))


def night_at(when, *checks, args=(), conf=None):
    wiki = small_wiki(2, text="at " + when)
    return Night(serve(lambda: wiki), 0, args, clock=day(when), conf=conf, result="success",
                 check=all_of(check_current(2, "at " + when), *checks))


def history_text(test):
    with open(os.path.join(test.dest, "history")) as f:
        return f.read()


def history_pins(test):
    with open(os.path.join(test.dest, "history")) as f:
        return [line.split()[1] for line in f if line.startswith("pinned ")]


def rollback_case():
    """Three nights, a rollback to the first and pins, then nights with --keep 1."""
    version = lambda n: Night(serve(lambda: small_wiki(2, text="v%d" % n)), 0, ["--keep", "3"],
                              result="success", check=check_current(2, "v%d" % n))
    keep1 = ["--keep", "1"]
    return [
        version(1), version(2), version(3),
        ByHand(["--rollback", "{1}"], 0,
               stdout="folvane-backup: current is snapshot {1}, pinned (--unpin {1} lets nights "
                      "prune it again)",
               check=lambda test, r: (check_current(2, "v1")(test, r, None),
                                      test.assertEqual(history_pins(test), [test.made[1]]))),
        ByHand(["--pin", "{2}"], 0, stdout="folvane-backup: snapshot {2} is pinned: no night prunes it"),
        ByHand(["--unpin", "{1}"], 0,
               stdout="folvane-backup: snapshot {1} is no longer pinned: nights may prune it"),
        ByHand(["--rollback", "2020-01-01T000000Z"], 2, check=lambda test, r: test.assertEqual(
            r.stderr, 'folvane-backup: --rollback: no snapshot "2020-01-01T000000Z" in "%s/snapshots"\n'
            % test.dest)),
        # The first is what current named as the night began, the second is pinned.
        Night(serve(lambda: small_wiki(2, text="v4")), 0, keep1, check=all_of(
            check_current(2, "v4"), check_snapshots(1, 2, 4),
            # Linked against the snapshot rolled back to.
            lambda test, r, b: test.assertEqual(test.status_file()["linked"], 0))),
        # The first, neither pinned nor current any more, goes.
        Night(serve(lambda: small_wiki(2, text="v4")), 0, keep1, check=all_of(
            check_snapshots(2, 4, 5), lambda test, r, b: test.assertEqual(test.status_file()["linked"], 2))),
    ]


def list_case():
    """Four nights on three days and a pin, then --list's dry run of retention, then the
    night that prunes: it prunes what the dry run said, for the rule the dry run named."""
    keep = ["--keep", "1", "--keep-daily", "2"]
    seen = {}

    def listed_json(test, r):
        *snaps, summary = [json.loads(line) for line in r.stdout.splitlines()]
        test.assertEqual(
            [(s["snapshot"], s["kind"], s["pages"], s["pinned"], s["kept_by"],
              s["pruned_next_night"]) for s in snaps],
            [(test.made[1], "full", 2, True, ["pinned"], False),
             (test.made[2], "incremental", 2, False, [], True),
             (test.made[3], "incremental", 2, False, [], True),
             (test.made[4], "incremental", 2, False, ["daily", "current"], False)])
        # The next night is taken as a day after the newest promotion.
        test.assertTrue(summary.pop("next_night").startswith("2030-01-04T12:00:"), summary)
        test.assertEqual(summary, {"current": test.made[4], "snapshots": 4,
                                   "prunes": [test.made[2], test.made[3]]})
        seen["prunes"] = summary["prunes"]

    def listed_text(test, r):
        lines = r.stdout.splitlines()
        test.assertEqual(lines[0].split(), ["SNAPSHOT", "PROMOTED", "KIND", "PAGES", "PINNED",
                                            "NEXT", "NIGHT"])
        test.assertEqual([line.split(None, 1)[0] for line in lines[1:5]],
                         [test.made[n] for n in (1, 2, 3, 4)])
        test.assertRegex(lines[1], r"\sfull\s+2\s+pinned\s+kept: pinned$")
        test.assertRegex(lines[2], r"\sincremental\s+2\s+-\s+PRUNED by the next night$")
        test.assertTrue(lines[4].endswith("kept: daily, current"), lines[4])
        test.assertRegex(lines[5], r"^4 snapshots, current %s; a night promoted at "
                         r"2030-01-04T12:00:\d\dZ with --keep 1 --keep-daily 2 prunes 2: %s, %s$"
                         % (test.made[4], test.made[2], test.made[3]))

    def pruned_as_listed(test, r, before):
        test.assertEqual(sorted(set(before) - set(test.snapshots())), seen["prunes"])

    return [
        night_at("2030-01-01 03:15", args=["--keep", "10"]),
        night_at("2030-01-02 03:15", args=["--keep", "10"]),
        night_at("2030-01-03 03:15", args=["--keep", "10"]),
        night_at("2030-01-03 12:00", args=["--keep", "10"]),
        ByHand(["--pin", "{1}"], 0),
        ByHand(["--list", "--json"] + keep, 0, check=listed_json),
        ByHand(["--list"] + keep, 0, check=listed_text),
        night_at("2030-01-04 03:15", pruned_as_listed, check_snapshots(1, 4, 5), args=keep),
    ]


def history_wiki(version):
    """Pages 10 and 11 throughout; page 12 added by the second version (a draft), edited by
    the third, renamed by the fourth (its slug, and so its path, kept), moved into the chapter
    by the fifth, deleted by the sixth."""
    wiki = small_wiki(2)
    wiki.books[0]["description"] = "Runbooks"
    wiki.chapters[0].update(name="Setup", description="First steps", priority=4)
    wiki.pages[1]["template"] = True
    if 2 <= version <= 5:
        wiki.pages.append(page(12, 1, "p2", chapter_id=2 if version == 5 else 0,
                               name="Renamed" if version >= 4 else "Page 12",
                               markdown="v1" if version == 2 else "v2", priority=7,
                               draft=version == 2, revision_count=min(version - 1, 3),
                               updated_at=EDITED if version > 2 else "2024-01-02T03:04:05Z"))
    return wiki


def check_titles(test, result, before):
    """The titles beside the snapshot, from the lists alone: names, descriptions, priority and
    flags, and no page's content; no request beyond the lists and the pages fetched."""
    text = harness.read_titles(os.path.join(test.dest, "snapshots",
                                            test.current_name() + ".titles"))
    test.assertEqual(text.splitlines(), [
        "folvane-backup titles 1",
        '{"book":1,"name":"Book 1","description":"Runbooks"}',
        '{"chapter":2,"book_id":1,"name":"Setup","description":"First steps","priority":4}',
        '{"page":10,"book_id":1,"chapter_id":0,"name":"Page 10","priority":1,"draft":false,'
        '"template":false}',
        '{"page":11,"book_id":1,"chapter_id":2,"name":"Page 11","priority":1,"draft":false,'
        '"template":true}',
        '{"page":12,"book_id":1,"chapter_id":0,"name":"Page 12","priority":7,"draft":true,'
        '"template":false}',
        "end 5"])
    paths = sorted(req.path for req in test.server.requests)
    test.assertEqual(paths, ["/api/books", "/api/chapters", "/api/pages", "/api/pages/12"])


def history_case():
    sha = lambda text: hashlib.sha256(text).hexdigest()

    def by_id(test, r):
        m = test.made
        test.assertEqual(r.stdout.splitlines(), [
            '%s added 12 "b/p2.md" titled "Page 12" sha256 %s' % (m[2], sha(b"v1")),
            '%s changed 12 "b/p2.md" titled "Page 12" sha256 %s' % (m[3], sha(b"v2")),
            '%s renamed 12 "b/p2.md" titled "Renamed" sha256 %s' % (m[4], sha(b"v2")),
            '%s moved 12 "b/p2.md" -> "b/c/p2.md" titled "Renamed" sha256 %s' % (m[5], sha(b"v2")),
            '%s removed 12 "b/c/p2.md" titled "Renamed" sha256 %s' % (m[6], sha(b"v2")),
            'page 12 "Renamed": in 4 of 6 snapshots with a manifest; its newest copy: '
            '"%s/snapshots/%s/b/c/p2.md"' % (test.dest, m[5])])

    def by_path(test, r):
        m = test.made
        *steps, summary = [json.loads(line) for line in r.stdout.splitlines()]
        test.assertEqual([(s["snapshot"], s["change"], s.get("old_path"), s["path"], s["name"])
                          for s in steps],
                         [(m[2], "added", None, "b/p2.md", "Page 12"),
                          (m[3], "changed", None, "b/p2.md", "Page 12"),
                          (m[4], "renamed", None, "b/p2.md", "Renamed"),
                          (m[5], "moved", "b/p2.md", "b/c/p2.md", "Renamed"),
                          (m[6], "removed", None, "b/c/p2.md", "Renamed")])
        test.assertEqual(summary, {"id": 12, "name": "Renamed", "in": 4, "of": 6,
                                   "newest": m[5],
                                   "copy": "%s/snapshots/%s/b/c/p2.md" % (test.dest, m[5])})
        with open(summary["copy"], "rb") as f:
            test.assertEqual(sha(f.read()), steps[-1]["sha256"])

    def changes(test, r):
        test.assertEqual(r.stdout.splitlines()[0],
                         'moved 12 "b/p2.md" -> "b/c/p2.md" titled "Renamed"')

    def missing(message):
        return lambda test, r: test.assertEqual(r.stderr, "folvane-backup: %s\n" % message)

    # Without the rolling refresh, so that a night fetches only the pages that changed.
    nights = [Night(serve(lambda v=v: history_wiki(v)), 0, ["--refresh-every", "0"],
                    result="success", check=check_titles if v == 2 else None)
              for v in range(1, 7)]
    return nights + [
        ByHand(["--history", "12"], 0, check=by_id),
        ByHand(["--history", "b/p2.md", "--json"], 0, check=by_path),
        # A path as `ls` shows it, through current or a snapshot's folder, names it too.
        ByHand(["--history", "snapshots/{5}/b/c/p2.md"], 0, check=by_id),
        ByHand(["--changes", "--from", "{4}", "--to", "{5}"], 0, check=changes),
        ByHand(["--history", "99"], 1, check=missing("no snapshot's manifest has a page 99")),
        ByHand(["--history", "b/none.md"], 1,
               check=missing('no snapshot\'s manifest has a page at "b/none.md"')),
    ]


def check_no_temporary_files_kept(test, result, before):
    [kept] = test.unfinished()
    test.assertEqual([p for p in test.tree(os.path.join(test.dest, "snapshots", kept))
                      if os.path.basename(p.rstrip("/")).startswith(".")], [])


def big_wiki():
    wiki = small_wiki(3)
    wiki.pages[2].update(markdown="x" * (512 * 1024), updated_at=EDITED)
    return wiki


def negative_ids_wiki():
    """Ids and revision counts below zero, as a server may give them."""
    return Wiki(books=[book(-1, "b")], chapters=[chapter(-2, -1, "c")],
                pages=[page(-10, -1, "in-chapter", chapter_id=-2, markdown="a", revision_count=-5),
                       page(-11, -1, "at-root", markdown="b", revision_count=-1)])


def odd_forms_wiki(offset):
    """Eight pages whose times are written in `offset` ("Z" or "+01:00", the same instants),
    and two whose slugs are not in clean form, which the export writes as b/w.md and
    b/v.md."""
    stamp = {"Z": "2024-01-02T03:04:05Z", "+01:00": "2024-01-02T04:04:05+01:00"}[offset]
    return Wiki(books=[book(1, "b")],
                pages=[page(20 + i, 1, "p%d" % i, markdown="p", updated_at=stamp)
                       for i in range(8)] +
                      [page(11, 1, "./w", markdown="w"), page(12, 1, "sub/../v", markdown="v")])


def check_like_an_export(linked):
    """`linked`: whether the pages of another offset were linked (but those the rolling
    refresh fetched)."""
    def check(test, result, before):
        status = test.status_file()
        test.assertEqual(status["pages_linked"], 8 - status["pages_refreshed"] if linked else 0,
                         json.dumps(status))
        test.assertGreater(status["pages_linked"] if linked else 1, 0)
        full_export.compare(test, test.server,
                            os.path.join(test.dest, "snapshots", test.current_name()))
    return check


def current_manifest(test):
    return os.path.join(test.dest, "snapshots", test.current_name() + ".manifest")


def check_night_kind(kind, linked=None):
    def check(test, result, before):
        status = test.status_file()
        test.assertEqual(status["kind"], kind, result.stderr)
        if linked is not None:
            test.assertEqual(status["linked"], linked)
        snapshot_pages(test, None, {"b/c/in-chapter.md": b"a", "b/at-root.md": b"b"})
    return check


def nights_at_the_limit(test, result, before):
    """The manifest of current says that INT_MAX nights have passed since the last full one."""
    path = current_manifest(test)
    text = harness.read_manifest(path)
    with open(path, "w") as f:
        f.write(text.replace("\nnights-since-full 1\n", "\nnights-since-full 2147483647\n"))


def check_full_again(test, result, before):
    check_night_kind("full")(test, result, before)
    test.assertEqual(harness.read_manifest(current_manifest(test)).splitlines()[1:3],
                     ["kind full", "nights-since-full 0"])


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
    # 8, 5 and 3 pages: each night keeps more than half of the night before, the third less
    # than half of the largest kept; an accepted shrink is the new measure.
    "a slow slide": [
        slide_night(8, 0),
        slide_night(5, 0),
        slide_night(3, 3, check=all_of(check_unchanged, check_current(5), check_message(
            "the export holds 3 pages, fewer than 50% of the 8 in snapshot "))),
        slide_night(3, 0, "--accept-shrink", check=check_current(3)),
        slide_night(3, 0, check=check_current(3)),
    ],
    # A list capped at 3 of 5 pages, 60% of current: only the missing "total" shows it.
    "lists without a usable total": [
        Night(serve(lambda: small_wiki(5)), 0),
        Night(serve(lambda: capped_without_total(ABSENT)), 3, result="refused", check=all_of(
            check_unchanged, check_current(5), check_message(
                'the wiki\'s list of pages gave no usable "total" (absent, null or negative), so '
                "nothing shows that all 3 arrived (--accept-missing-total promotes it)"))),
        Night(serve(lambda: capped_without_total(None)), 3, result="refused",
              check=check_message('no usable "total"')),
        Night(serve(lambda: capped_without_total(-1)), 3, result="refused",
              check=check_message('no usable "total"')),
        Night(serve(lambda: capped_without_total(ABSENT)), 0, ["--accept-missing-total"],
              check=check_current(3)),
    ],
    # Accepted once from the command line, with no change to the settings: the next night
    # that succeeds spends it, and the one after is held to the rule again.
    "a missing total accepted once": [
        Night(serve(lambda: small_wiki(5)), 0),
        Night(serve(lambda: capped_without_total(ABSENT)), 3, result="refused"),
        ByHand(["--accept-once", "missing-total"], 0,
               stdout="folvane-backup: the next night that makes a snapshot current accepts a "
                      "missing total (--accept-missing-total), once",
               check=lambda test, r: test.assertIn("\naccept-once missing-total\n",
                                                   history_text(test))),
        # A night that fails leaves it for the next.
        Night(lambda test: down_url(), 1, result="failed",
              check=lambda test, r, b: test.assertIn("\naccept-once missing-total\n",
                                                     history_text(test))),
        Night(serve(lambda: capped_without_total(ABSENT)), 0, check=all_of(
            check_current(3),
            lambda test, r, b: test.assertNotIn("\naccept-once ", history_text(test)))),
        Night(serve(lambda: capped_without_total(ABSENT)), 3, result="refused",
              check=check_message('no usable "total"')),
    ],
    "empty first export": [
        Night(serve(lambda: Wiki()), 3, result="refused", check=all_of(
            check_message("the first export holds no pages (--accept-empty promotes it)"),
            lambda test, r, b: test.assertFalse(os.path.lexists(os.path.join(test.dest, "current"))))),
        Night(serve(lambda: Wiki()), 0, conf="accept-empty = true\n", check=check_current(0)),
    ],
    # The manifest keeps what the server gives, and a count of nights at its limit makes
    # the next night a full one, not a count below zero.
    "ids below zero and nights at the limit": [
        Night(serve(negative_ids_wiki), 0, check=check_night_kind("full", 0)),
        Night(serve(negative_ids_wiki), 0, check=all_of(check_night_kind("incremental", 2),
                                                       nights_at_the_limit)),
        Night(serve(negative_ids_wiki), 0, check=check_full_again),
    ],
    # The same instant in another offset links; a slug not in clean form is fetched each
    # night, and the tree is an export's all the same.
    "times in another offset and slugs not in clean form": [
        Night(serve(lambda: odd_forms_wiki("Z")), 0, check=check_like_an_export(False)),
        Night(serve(lambda: odd_forms_wiki("+01:00")), 0, check=check_like_an_export(True)),
    ],
    "two pages, one file": [
        Night(serve(colliding_wiki), 0, result="success", check=check_collision),
    ],
    # The newest of each of the last 2 days and 2 months, besides the newest: on 02-01 the
    # later snapshot is that day's (the earlier one stays for the night that replaces it as
    # current), and January's is kept as a month's.
    "tiers": [
        night_at("2030-01-30 03:15", conf="keep-daily = 2\nkeep-monthly = 2\n", args=["--keep", "1"]),
        night_at("2030-02-01 03:15", conf="keep-daily = 2\nkeep-monthly = 2\n", args=["--keep", "1"]),
        night_at("2030-02-01 04:15", check_snapshots(1, 2, 3), args=["--keep", "1"],
                 conf="keep-daily = 2\nkeep-monthly = 2\n"),
        night_at("2030-02-02 03:15", check_snapshots(1, 3, 4), args=["--keep", "1"],
                 conf="keep-daily = 2\nkeep-monthly = 2\n"),
    ],
    # A clock a year ahead for one night: its snapshot's name sorts after every later one's,
    # but it ages out by the order of promotion.
    "a future-dated snapshot": [
        Night(serve(lambda: small_wiki(2)), 0, ["--keep", "2"], clock=lambda: time.time() + 366 * 86400),
        Night(serve(lambda: small_wiki(2)), 0, ["--keep", "2"], check=check_snapshots(1, 2)),
        Night(serve(lambda: small_wiki(2)), 0, ["--keep", "2"], check=check_snapshots(2, 3)),
    ],
    "rollback and pins": rollback_case(),
    # A pinned snapshot removed by hand: --unpin takes its pin off and says it was gone.
    "unpin of a snapshot removed by hand": [
        Night(serve(lambda: small_wiki(2)), 0),
        Night(serve(lambda: small_wiki(2)), 0),
        ByHand(["--pin", "{1}"], 0, check=lambda test, r: remove_snapshots_by_hand(1)(
            test, r, None)),
        ByHand(["--unpin", "{1}"], 0, check=lambda test, r: (
            test.assertEqual(r.stdout, "folvane-backup: snapshot %s is no longer pinned; it is "
                             "gone from \"%s/snapshots\" (removed by hand?)\n"
                             % (test.made[1], test.dest)),
            test.assertEqual(history_pins(test), []))),
        ByHand(["--unpin", "{1}"], 0, stdout="folvane-backup: snapshot {1} was not pinned"),
    ],
    "a dry run of retention": list_case(),
    "a page's history and titles": history_case(),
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
    "a retry that fails too": [
        Night(lambda test: down_url(), 1, ["--retry-after", "1s"], result="failed",
              check=check_retry_failed),
    ],
    "retry after a failed export": [
        Night(serve(flaky_wiki), 0, ["--retry-after", "1s", "--quiet"], result="success",
              check=check_retried),
    ],
    "retention over five nights": retention_case(),
    "manifests built on the first night's": bases_case(),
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
            # Its folder is kept for the next night, without the export's temporary files.
            check_no_temporary_files_kept)),
    ],
    "no success known": [
        Night(lambda test: down_url(), 1, result="failed", check=check_no_success_known),
    ],
    "metrics label as given": [
        Night(through_link, 0, ["--dest", "{tmp}/dest-link"], result="success",
              check=check_label_as_given),
    ],
    "a 401 night": [
        Night(serve(rejected_token), 1, ["--quiet"], result="failed", check=check_401),
    ],
    # 3 list requests and 5 pages: 2.3 s of pauses on a full night, past a limit of 2 s.
    "a night that cannot fit its time limit": [
        Night(serve(lambda: small_wiki(5)), 0),
        Night(serve(lambda: small_wiki(5)), 124, ["--full", "--max-runtime", "2s", "--quiet"],
              result="timeout", check=all_of(check_warnings("cannot-fit"), lambda test, r, b:
                  test.assertTrue(r.stderr.startswith(
                      "folvane-backup: the pauses alone of this full night take at least 2.3 s "
                      "(3 list requests x 0.5 s, 5 pages x 1/6 s), more than --max-runtime "
                      "(2.0 s): raise it, or the night ends at the limit\n"), r.stderr))),
    ],
    "snapshots removed by hand": [
        Night(serve(lambda: small_wiki(2)), 0),
        Night(serve(lambda: small_wiki(2)), 0),
        Night(serve(lambda: small_wiki(2)), 0, check=remove_snapshots_by_hand(1, 3)),
        # No refresh: each of its two pages is linked from snapshot 2.
        Night(serve(lambda: small_wiki(2)), 0, ["--quiet", "--refresh-every", "0"],
              check=check_vanished),
    ],
    # SIGTERM while the manifest is written, SIGINT while the titles are (every page changed
    # since, so fetched again): the night removes what it was writing, and the next one takes
    # up the folder it kept.
    "stopped while the manifest or the titles are written": [
        Night(serve(lambda: small_wiki(3)), -signal.SIGTERM, shim="stall-manifest",
              during=signal_group_writing(signal.SIGTERM, "manifest"),
              check=check_stopped_while_writing),
        Night(serve(lambda: small_wiki(3, text="v2")), -signal.SIGINT, shim="stall-titles",
              during=signal_group_writing(signal.SIGINT, "titles"),
              check=check_stopped_while_writing),
        Night(serve(lambda: small_wiki(3, text="v2")), 0, ["--quiet"],
              check=check_current(3, "v2")),
    ],
    "killed outright": [
        Night(serve(lambda: small_wiki(3)), 0),
        Night(first_page_held, None, ["--full"], during=kill_supervisor,
              check=check_left_running),
        Night(same_server, 0, ["--quiet"], result="success", check=check_killed_reported),
    ],
    # Killed between the renames of a promotion: no snapshot is left without its manifest,
    # and what the kill left is gone after the next night.
    "killed between a promotion's renames": [
        Night(serve(lambda: small_wiki(3)), 0),
        Night(serve(lambda: small_wiki(3, text="v2")), None, shim="kill-between",
              check=all_of(lambda test, r, b: test.assertEqual(r.status, -signal.SIGKILL),
                           check_verify_clean)),
        Night(serve(lambda: small_wiki(3, text="v2")), 0, ["--quiet"],
              check=all_of(check_current(3, "v2"), check_verify_clean)),
    ],
    "status file on a full disk": [
        Night(on_small_tmpfs(lambda: small_wiki(3)), 0, check=all_of(remember_success, fill_disk)),
        Night(serve(lambda: small_wiki(3)), 1, check=check_status_lost_metrics_kept),
    ],
    "only the program's own leftovers removed": [
        Night(serve(lambda: small_wiki(2)), 0, check=plant_leftovers),
        Night(serve(lambda: small_wiki(2)), 0, check=check_only_own_leftovers_removed),
    ],
    "lock file removed while a night runs": [
        Night(serve(lambda: small_wiki(6)), 0, during=second_run_lock_file_removed,
              check=check_one_run),
    ],
    "unfinished folder replaced while a night runs": [
        Night(serve(lambda: small_wiki(6)), 1, result="failed", during=replace_unfinished,
              leaves_unfinished=True,
              check=check_message("is not the folder this run exported into (removed or "
                                  "replaced meanwhile); not promoted")),
    ],
    "a destination without links": [
        Night(serve(lambda: small_wiki(2)), 1, result="failed", shim="no-links",
              check=all_of(check_no_probe_left, check_message(
                  "lies on a file system that cannot make hard links (Operation not "
                  "permitted): snapshots need both"))),
    ],
    "current cannot be switched": [
        Night(serve(lambda: small_wiki(2)), 0),
        # The new snapshot goes again: the invariants check that the snapshots are as before.
        Night(serve(lambda: small_wiki(2)), 1, result="failed", shim="no-current",
              check=all_of(check_unchanged, check_current(2),
                           check_message("Operation not permitted"))),
    ],
    "a look-up that fails while a name is chosen": [
        Night(serve(lambda: small_wiki(2)), 1, result="failed", shim="lstat-eio",
              check=check_message(": Input/output error")),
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
        os.chmod(self.dest, 0o755)  # whatever the umask: one that lets the group write is refused
        self.secret_file = harness.write_secret_file(os.path.join(self.tmp, "token-secret"))
        self.metrics = os.path.join(self.tmp, "wiki.prom")
        self.names = []
        self.made = {}  # the snapshots the case made, numbered from 1
        self.stops = []
        self.last_success = None
        self.server = None

    # ---- helpers ----

    def command(self, url, *extra):
        return harness.tool_command(BACKUP_BIN) + [
            "--base-url", url, "--token-id", ID, "--token-secret-file", self.secret_file,
            "--dest", self.dest, "--metrics-file", self.metrics] + list(extra)

    def run_backup(self, url, *extra, env=None, command=None):
        proc = subprocess.run(command or self.command(url, *extra), cwd=self.tmp,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=120, env=env or harness.TOOL_ENV)
        result = harness.Result(proc, self.tmp)
        self.assertNotIn(SECRET, result.stdout + result.stderr)
        return result

    def dest_shim_env(self, mode):
        """The environment that preloads dest_shim.c with the fault `mode`."""
        shim = os.environ.get("FOLVANE_DEST_SHIM")
        if not shim or harness.TOOL_WRAPPER:
            self.skipTest("needs the destination shim that the build makes, in the native process")
        env = dict(harness.TOOL_ENV, LD_PRELOAD=shim, FOLVANE_SHIM_DEST=mode)
        if "ASAN_OPTIONS" in env:  # the shim comes before the sanitizer's runtime
            env["ASAN_OPTIONS"] += ":verify_asan_link_order=0"
        return env

    def snapshots(self):
        d = os.path.join(self.dest, "snapshots")
        return sorted(n for n in os.listdir(d) if not n.startswith(".")
                      and not n.endswith((".manifest", ".titles"))) if os.path.isdir(d) else []

    def unfinished(self):
        d = os.path.join(self.dest, "snapshots")
        return [n for n in os.listdir(d) if n.startswith(".") and n != ".manifests"
                and not n.endswith((".manifest", ".journal", ".titles"))
                ] if os.path.isdir(d) else []

    def journal_path(self, name):
        return os.path.join(self.dest, "snapshots", name + ".journal")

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
            skipped = None
            with self.subTest(night=number):
                try:
                    if isinstance(night, ByHand):
                        self.run_by_hand(night)
                    else:
                        self.run_night(night)
                except unittest.SkipTest as e:
                    skipped = e
                    raise
            # The later nights build on this one: none of them can run either.
            if skipped is not None:
                raise skipped

    def run_by_hand(self, step):
        before = self.snapshot_trees()
        status = os.path.exists(os.path.join(self.dest, "status.json")) and self.status_file()
        names = {"{%d}" % n: name for n, name in self.made.items()}
        args = list(step.args)
        for key, name in names.items():
            args = [a.replace(key, name) for a in args]
        result = self.run_backup(None, command=harness.tool_command(BACKUP_BIN) +
                                 ["--dest", self.dest] + args)
        self.assertEqual(result.status, step.status, result.stdout + result.stderr)
        if step.stdout is not None:
            want = step.stdout
            for key, name in names.items():
                want = want.replace(key, name)
            self.assertEqual(result.stdout, want + "\n")
        if step.status != 0:
            self.assertEqual(result.stdout, "")
            self.assertTrue(result.stderr.startswith("folvane-backup: "), result.stderr)
        self.assertEqual(self.snapshot_trees(), before)
        # A change by hand is no night: the status file still tells of the last one.
        self.assertEqual(os.path.exists(os.path.join(self.dest, "status.json")) and
                         self.status_file(), status)
        if step.check:
            step.check(self, result)

    def run_night(self, night):
        before = self.snapshots()
        trees = self.snapshot_trees()
        current = os.path.islink(os.path.join(self.dest, "current")) and self.current_name()
        url = night.wiki(self)
        args = [a.format(tmp=self.tmp) for a in night.args]
        if night.conf is not None:
            conf = os.path.join(self.tmp, "night.conf")
            with open(conf, "w") as f:
                f.write(night.conf)
            args += ["--config", conf]
        if night.clock is not None:
            when = night.clock() if callable(night.clock) else night.clock
            result = self.run_backup(url, *args, env=harness.clock_env(self, when))
        elif night.shim is not None and night.during is None:
            result = self.run_backup(url, *args, env=self.dest_shim_env(night.shim))
        elif night.during is None:
            result = self.run_backup(url, *args)
        else:
            proc = subprocess.Popen(self.command(url, *args), cwd=self.tmp,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE,
                                    env=self.dest_shim_env(night.shim) if night.shim
                                    else harness.TOOL_ENV, start_new_session=True)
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
            self.assertEqual(self.current_name(), self.status_file()["snapshot"])
            self.assertIn(self.current_name(), self.snapshots())
            self.assertNotIn(self.current_name(), before)
            self.made[len(self.made) + 1] = self.current_name()
        else:
            self.assertEqual(current and self.current_name(), current)
            for n in set(before) & set(self.snapshots()):
                self.assertEqual(self.tree(os.path.join(self.dest, "snapshots", n)), trees[n], n)
            self.assertEqual(self.snapshots(), before)
        if succeeded:
            self.assertEqual(self.unfinished(), [])
        elif result.status not in (3, -signal.SIGKILL) and not night.leaves_unfinished:
            # Only folders kept for the next night, each with its journal: this night's, if
            # it began one, and those of nights cut short before it that it did not take up.
            # A stop in the middle of writing the manifest or the titles beside such a folder
            # leaves no temporary file of that write: the night removes it once its export
            # has ended (a night killed outright leaves it for the next).
            kept = self.unfinished()
            self.assertEqual(kept, [k for k in kept if os.path.exists(self.journal_path(k))])
            self.assertIn(self.status_file()["kept"], kept + [None])
        # A manifest lies beside each snapshot made since there were manifests, and beside
        # nothing else but a folder kept unfinished, or one that a kill kept from coming.
        if result.status != -signal.SIGKILL:
            self.assertLessEqual(set(self.manifests()), set(self.snapshots() + self.unfinished()))
        if succeeded:
            self.assertIn(self.current_name(), self.manifests())
            self.assertTrue(os.path.isfile(os.path.join(self.dest, "snapshots",
                                                        self.current_name() + ".titles")))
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

    def test_a_slow_slide(self):
        self.run_case("a slow slide")

    def test_lists_without_a_usable_total(self):
        self.run_case("lists without a usable total")

    def test_empty_first_export(self):
        self.run_case("empty first export")

    def test_ids_below_zero_and_nights_at_the_limit(self):
        self.run_case("ids below zero and nights at the limit")

    def test_times_in_another_offset_and_slugs_not_in_clean_form(self):
        self.run_case("times in another offset and slugs not in clean form")

    def test_two_pages_one_file(self):
        self.run_case("two pages, one file")

    def test_tiers(self):
        self.run_case("tiers")

    def test_a_future_dated_snapshot(self):
        self.run_case("a future-dated snapshot")

    def test_rollback_and_pins(self):
        self.run_case("rollback and pins")

    def test_unpin_of_a_snapshot_removed_by_hand(self):
        self.run_case("unpin of a snapshot removed by hand")

    def test_a_dry_run_of_retention(self):
        self.run_case("a dry run of retention")

    def test_a_pages_history_and_titles(self):
        self.run_case("a page's history and titles")

    def test_a_page_deleted_during_the_run(self):
        self.run_case("a page deleted during the run")

    def test_lists_capped_below_200(self):
        self.run_case("lists capped below 200")

    def test_time_limit(self):
        self.run_case("time limit")

    def test_a_retry_that_fails_too(self):
        self.run_case("a retry that fails too")

    def test_retry_after_a_failed_export(self):
        self.run_case("retry after a failed export")

    def test_retention_over_five_nights(self):
        self.run_case("retention over five nights")

    def test_manifests_built_on_the_first_nights(self):
        self.run_case("manifests built on the first night's")

    def test_status_and_metrics(self):
        self.run_case("status and metrics")

    def test_disk_full(self):
        self.run_case("disk full")

    def test_no_success_known(self):
        self.run_case("no success known")

    def test_metrics_label_as_given(self):
        self.run_case("metrics label as given")

    def test_a_401_night(self):
        self.run_case("a 401 night")

    def journal_night(self, url, both):
        """A night whose standard error is the stream that JOURNAL_STREAM names, and its
        standard output too when `both` (one file, as a unit's journal stream is one socket).
        Returns its status and the lines of each."""
        err_path = os.path.join(self.tmp, "journal")
        out_path = err_path if both else os.path.join(self.tmp, "stdout")
        with open(err_path, "wb") as err, open(out_path, "ab") as out:
            st = os.fstat(err.fileno())
            env = dict(harness.TOOL_ENV, JOURNAL_STREAM="%d:%d" % (st.st_dev, st.st_ino))
            proc = subprocess.run(self.command(url), cwd=self.tmp, stdin=subprocess.DEVNULL,
                                  stdout=err if both else out, stderr=err, env=env, timeout=120)
        with open(err_path) as f:
            journal = f.read().splitlines()
        with open(out_path) as f:
            stdout = [] if both else f.read().splitlines()
        os.unlink(err_path)
        if not both:
            os.unlink(out_path)
        self.assertNotIn(SECRET, "".join(journal + stdout))
        return proc.returncode, journal, stdout

    def test_check_secret_file(self):
        # The original of systemd's copy (whose mode is the copy's own), held to a night's rules.
        command = harness.tool_command(BACKUP_BIN) + ["--check-secret-file", self.secret_file]
        cases = [
            (0o600, command, 0, ""),
            (0o644, command, 2, 'folvane-backup: --check-secret-file: "%s": readable by every '
             "user (mode 0644); make it readable by its owner only (chmod 600)\n"
             % self.secret_file),
            (0o600, command + ["--dest", self.dest], 2,
             "folvane-backup: --check-secret-file takes no other option\n"),
        ]
        for mode, cmd, status, stderr in cases:
            os.chmod(self.secret_file, mode)
            result = self.run_backup(None, command=cmd)
            harness.record_message(result.stderr)
            self.assertEqual((result.status, result.stdout, result.stderr), (status, "", stderr))
        self.assertFalse(os.path.exists(os.path.join(self.dest, "status.json")))

    def test_journal_priorities(self):
        server = self.serve(small_wiki(2))
        status, journal, _ = self.journal_night(server.url, True)
        self.assertEqual(status, 0)
        self.assertGreater(len(journal), 3)
        self.assertEqual([line for line in journal if not line.startswith("<6>")], [])
        self.assertTrue(journal[-1].startswith("<6>folvane-backup: snapshot "), journal)

        # Standard error alone is the stream: a warning is <4>, standard output unmarked.
        first = self.current_name()
        self.assertEqual(self.run_backup(server.url).status, 0)
        shutil.rmtree(os.path.join(self.dest, "snapshots", self.current_name()))
        status, journal, stdout = self.journal_night(server.url, False)
        self.assertEqual(status, 0)
        self.assertEqual(len(journal), 1, journal)
        self.assertTrue(journal[0].startswith("<4>folvane-backup: snapshot "), journal)
        self.assertIn("this night builds on " + first, journal[0])
        self.assertTrue(stdout[-1].startswith("folvane-backup: snapshot "), stdout)

        # A failed request: the abort's lines and the summary are errors, the progress info.
        server = self.serve(rejected_token())
        status, journal, _ = self.journal_night(server.url, True)
        self.assertEqual(status, 1)
        errors = [line for line in journal if line.startswith("<3>")]
        self.assertEqual([line[:14] for line in errors],
                         ["<3>panic: unex", "<3>request: GE", "<3>folvane-bac"])
        self.assertEqual(errors[-1][3:], "folvane-backup: the export failed, current unchanged: " +
                         self.status_file()["error"])
        self.assertEqual([line for line in journal if not line.startswith(("<3>", "<6>"))], [])

    def test_a_night_that_cannot_fit_its_time_limit(self):
        self.run_case("a night that cannot fit its time limit")

    def test_snapshots_removed_by_hand(self):
        self.run_case("snapshots removed by hand")

    def test_a_missing_total_accepted_once(self):
        self.run_case("a missing total accepted once")

    def test_stopped_while_the_manifest_or_the_titles_are_written(self):
        self.run_case("stopped while the manifest or the titles are written")

    def test_killed_outright(self):
        self.run_case("killed outright")

    def test_killed_between_a_promotions_renames(self):
        self.run_case("killed between a promotion's renames")

    def test_status_file_on_a_full_disk(self):
        self.run_case("status file on a full disk")

    def test_only_the_programs_own_leftovers_removed(self):
        self.run_case("only the program's own leftovers removed")

    def test_unread_standard_output_costs_no_night(self):
        # Progress lines of 32 KB a page fill a pipe that nobody reads within a few pages; the
        # night drops what finds no room and promotes once the export ends, long before its
        # time limit, and no later than a short wait for the reader after it.
        wiki = Wiki(books=[book(1, "b")], pages=[page(10 + i, 1, "p%d" % i, name="n" * 32768,
                                                      markdown="x") for i in range(30)])
        server = self.serve(wiki)
        unread, stdout = os.pipe()
        self.addCleanup(os.close, unread)
        started = time.monotonic()
        proc = subprocess.run(self.command(server.url, "--max-runtime", "120s"), cwd=self.tmp,
                              stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE,
                              timeout=150, env=harness.TOOL_ENV)
        took = time.monotonic() - started
        os.close(stdout)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        status = self.status_file()
        self.assertEqual((status["result"], status["pages"]), ("success", 30))
        # The export's own time, a wait for the reader after it, and the summary's.
        self.assertLess(took, status["duration_seconds"] + 2 * 2 + 3)
        self.assertLess(took, 60)
        self.assertEqual(self.unfinished(), [])
        # What the pipe took is whole lines' start: the first line, then progress.
        self.assertTrue(os.read(unread, 65536).startswith(b"Fetching books...\n"))

    def test_fifos_in_the_destination_block_nothing(self):
        # A FIFO with no writer where a file of the destination belongs: opening it to read
        # would wait for a writer for ever, past --max-runtime and SIGTERM.
        server = self.serve(small_wiki(2))
        r = self.run_backup(server.url, "--quiet")
        self.assertEqual(r.status, 0, r.stderr)
        first = self.current_name()
        status, history = (os.path.join(self.dest, n) for n in ("status.json", "history"))
        os.unlink(status)
        os.mkfifo(status, 0o644)
        r = self.run_backup(server.url, "--quiet")
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(self.status_file()["result"], "success")  # a file again
        os.rename(history, history + ".kept")
        os.mkfifo(history, 0o644)
        message = 'read "%s": not a regular file' % history
        for args, status_wanted in ((["--pin", first], 1), ([], 1)):
            with self.subTest(args=args):
                command = (harness.tool_command(BACKUP_BIN) + ["--dest", self.dest] + args
                           if args else None)
                r = self.run_backup(server.url, "--quiet", command=command)
                self.assertEqual(r.status, status_wanted, r.stderr)
                self.assertIn(message, r.stdout + r.stderr)
        self.assertIn(message, self.status_file()["error"])

    def test_lock_file_removed_while_a_night_runs(self):
        self.run_case("lock file removed while a night runs")

    def test_unfinished_folder_replaced_while_a_night_runs(self):
        self.run_case("unfinished folder replaced while a night runs")

    def test_a_destination_without_links(self):
        self.run_case("a destination without links")

    def test_current_cannot_be_switched(self):
        self.run_case("current cannot be switched")

    def test_a_look_up_that_fails_while_a_name_is_chosen(self):
        self.run_case("a look-up that fails while a name is chosen")

    @NATIVE
    def test_secret_never_on_a_command_line(self):
        self.run_case("secret never on a command line")


# Settings refused before any request: what is given (the command line after the program's
# path, with {dest}, {secret} and {conf} filled in; the configuration file's text, if any),
# and the message on standard error. The secret file is 0600 unless the case says otherwise.
REFUSED = [
    ("unknown key in the file", ["--config", "{conf}"],
     "base-url = {url}\ntoken-id = tokid\nbse-url = x\n", None,
     'folvane-backup: {conf}:3: unknown key (the keys are the long options without "--")'),
    # Neither a line nor a value is shown: a secret pasted into the file stays out of the mail.
    ("a secret pasted into the file", ["--config", "{conf}"],
     "base-url = {url}\ntoken-id = tokid\n" + SECRET + "\n", None,
     'folvane-backup: {conf}:3: not a "key = value" line'),
    ("a secret as a value", ["--config", "{conf}"],
     "base-url = {url}\ntoken-id = tokid\ntoken-secret-file = {secret}\ndest = {dest}\n"
     "keep = " + SECRET + "\n", None,
     'folvane-backup: "keep" ({conf}:5): not a whole number of at least 1'),
    ("a base URL without a scheme", ["--config", "{conf}"],
     "base-url = wiki.example\ntoken-id = tokid\ntoken-secret-file = {secret}\ndest = {dest}\n",
     None, 'folvane-backup: "base-url" ({conf}:1): not an http:// or https:// URL (a base URL '
     'names its scheme)'),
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
     '90m)'),
    ("a secret as an option value", ["--config", "{conf}", "--token-secret", "s3cret"],
     "dest = {dest}\n", None, 'folvane-backup: unrecognized option "--token-secret"'),
]


OTHER_UID = 65534  # a user of its own, for the cases below (made by chown, as root)
FULL_CONF = "base-url = {url}\ntoken-id = tokid\ntoken-secret-file = {secret}\ndest = {dest}\n"


def chown_other(*keys, snapshots=False):
    def prepare(names):
        for key in keys:
            os.chown(names[key], OTHER_UID, OTHER_UID)
        if snapshots:
            os.mkdir(os.path.join(names["dest"], "snapshots"))
            os.chown(os.path.join(names["dest"], "snapshots"), OTHER_UID, OTHER_UID)
    return prepare


def chmod(key, mode):
    return lambda names: os.chmod(names[key], mode)


def snapshots_link(names):
    """Another user's link in place of the snapshots folder, to a folder of root's."""
    os.symlink("/etc", os.path.join(names["dest"], "snapshots"))


# Whose the destination, the configuration and the secret are (all given in the file): how
# the case is prepared, and the message. Each ends with 2 before any request, and leaves the
# destination as it was.
OWNERSHIP = [
    ("a run as root into another account's destination", chown_other("dest"),
     'folvane-backup: "dest" ({conf}:4): "{dest}" belongs to {other}, not to {me}, who runs '
     "this: run it as {other_name} (sudo -u {other_name} ...), so that what it makes stays "
     "that user's"),
    ("a destination shared with other users", chmod("dest", 0o1777),
     'folvane-backup: "dest" ({conf}:4): "{dest}" may be written by other users (mode 1777), '
     "who could put links of their own in it: make it writable by its owner only (chmod go-w)"),
    ("snapshots a link to another folder", snapshots_link,
     'folvane-backup: "dest" ({conf}:4): "{dest}/snapshots" is a symbolic link, not a folder: '
     "the snapshots are kept in the destination itself"),
    ("snapshots of another user", chown_other(snapshots=True),
     'folvane-backup: "dest" ({conf}:4): "{dest}/snapshots" belongs to {other}, not to {me}, '
     "who owns the destination"),
    ("a configuration file others may change", chmod("conf", 0o664),
     'folvane-backup: configuration file "{conf}": may be changed by other users (mode 0664), '
     "and it says where the token goes: make it writable by its owner only (chmod go-w)"),
    ("a configuration file of another user", chown_other("conf"),
     'folvane-backup: configuration file "{conf}": belongs to {other}, who could change where '
     "the token goes: it must belong to root or to {me}, who runs this"),
    ("a secret file of another user", chown_other("secret"),
     'folvane-backup: "token-secret-file" ({conf}:3): "{secret}": belongs to {other}, not to '
     "{me}, who runs this: the secret must be that user's own (or root's)"),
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
                os.mkdir(names["dest"], 0o755)
                os.chmod(names["dest"], 0o755)
                harness.write_secret_file(names["secret"], secret_mode or 0o600)
                if conf_text is not None:
                    with open(names["conf"], "w") as f:
                        f.write(conf_text.format(**names))
                proc = subprocess.run(harness.tool_command(BACKUP_BIN) +
                                      [a.format(**names) for a in args],
                                      cwd=case, stdin=subprocess.DEVNULL, capture_output=True,
                                      env=harness.TOOL_ENV, timeout=30)
                err = proc.stderr.decode()
                harness.record_message(err)
                self.assertNotIn(SECRET, err)
                self.assertEqual(proc.returncode, 2, err)
                self.assertEqual(err.splitlines()[0], message.format(**names))
                self.assertEqual(proc.stdout, b"")
                self.assertEqual(os.listdir(names["dest"]), [])  # not even the lock file
        self.assertEqual(server.requests, [])

    def test_refused_ownership(self):
        if os.geteuid() != 0:
            self.skipTest("needs root, to give files to a user of their own")
        server = self.serve(small_wiki(1))
        other = pwd.getpwuid(OTHER_UID).pw_name
        for label, prepare, message in OWNERSHIP:
            with self.subTest(label):
                case = os.path.join(self.tmp, label.replace(" ", "-").replace("'", ""))
                os.mkdir(case)
                names = {"dest": os.path.join(case, "dest"), "secret": os.path.join(case, "secret"),
                         "conf": os.path.join(case, "w.conf"), "url": server.url,
                         "other": "user " + other, "other_name": other, "me": "user root"}
                os.mkdir(names["dest"], 0o755)
                harness.write_secret_file(names["secret"])
                with open(names["conf"], "w") as f:
                    f.write(FULL_CONF.format(**names))
                os.chmod(names["conf"], 0o644)
                prepare(names)
                before = sorted(os.listdir(names["dest"]))
                proc = subprocess.run(harness.tool_command(BACKUP_BIN) + ["--config", names["conf"]],
                                      cwd=case, stdin=subprocess.DEVNULL, capture_output=True,
                                      env=harness.TOOL_ENV, timeout=30)
                err = proc.stderr.decode()
                harness.record_message(err)
                self.assertEqual(proc.returncode, 2, err)
                self.assertEqual(err.splitlines()[0], message.format(**names))
                self.assertEqual(sorted(os.listdir(names["dest"])), before)
        self.assertEqual(server.requests, [])



class TestAccounts(E2ETestCase):
    """Nights run as the destination's own account (OTHER_UID, through setpriv) beside
    things of root's."""

    def setup_owner(self, pages):
        """A wiki of `pages` pages, the binary where the account can run it, and a
        destination and a secret file of the account's."""
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("needs root and setpriv, for a user of its own")
        self.server = self.serve(small_wiki(pages))
        os.chmod(self.tmp, 0o755)
        self.binary = os.path.join(self.tmp, "folvane-backup")
        shutil.copy(BACKUP_BIN, self.binary)
        self.dest = os.path.join(self.tmp, "dest")
        os.mkdir(self.dest, 0o755)
        os.chown(self.dest, OTHER_UID, OTHER_UID)
        self.secret = harness.write_secret_file(os.path.join(self.tmp, "secret"))
        os.chown(self.secret, OTHER_UID, OTHER_UID)

    def run_backup(self, *args, as_owner=True):
        """A quiet night of the account's with `args`, or (as_owner False) root running
        `args` by hand on the destination: (status, stdout, stderr)."""
        cmd = [self.binary, "--dest", self.dest] + list(args)
        if as_owner:
            cmd = ["setpriv", "--reuid=%d" % OTHER_UID, "--regid=%d" % OTHER_UID,
                   "--clear-groups"] + cmd + ["--base-url", self.server.url, "--token-id", ID,
                                              "--token-secret-file", self.secret, "--quiet"]
        proc = subprocess.run(cmd, cwd="/", stdin=subprocess.DEVNULL, capture_output=True,
                              env=harness.TOOL_ENV, timeout=60)
        out, err = proc.stdout.decode(), proc.stderr.decode()
        harness.record_message(err)
        self.assertNotIn(SECRET, out + err)
        return proc.returncode, out, err

    @NATIVE
    def test_a_night_as_the_owner_warns_of_a_leftover_it_cannot_remove(self):
        # The destination's own account runs the night; a leftover holds a folder of root's
        # (a run by hand as root, say), which that account cannot empty.
        self.setup_owner(2)
        dest = self.dest
        stuck = os.path.join(dest, "snapshots", ".unfinished-2026-01-01T000000Z", "root-made")
        os.makedirs(stuck)
        with open(os.path.join(stuck, "page.md"), "w") as f:
            f.write("root's")
        for d in (dest, os.path.join(dest, "snapshots"), os.path.dirname(stuck)):
            os.chown(d, OTHER_UID, OTHER_UID)
            os.chmod(d, 0o755)
        status, out, err = self.run_backup()
        self.assertEqual(status, 0, err)
        self.assertEqual(err, 'folvane-backup: remove "%s": Permission denied (left by an earlier '
                              "run; this night goes on)\n" % os.path.dirname(stuck))
        self.assertTrue(out.startswith("folvane-backup: snapshot "), out)
        with open(os.path.join(dest, "status.json")) as f:
            self.assertEqual([w["kind"] for w in json.load(f)["warnings"]], ["leftover"])
        # What it made is the account's own.
        current = os.path.join(dest, "current")
        self.assertEqual({os.lstat(p).st_uid for p in (current, os.path.realpath(current),
                                                       os.path.join(dest, "status.json"))},
                         {OTHER_UID})

    @NATIVE
    def test_a_snapshot_that_cannot_be_pruned_is_a_warning(self):
        # An old snapshot holds a folder of root's, which the destination's account cannot
        # empty: the night that prunes it still succeeds, and says so.
        self.setup_owner(2)
        dest = self.dest

        def night():
            status, _, err = self.run_backup("--keep", "1")
            self.assertEqual(status, 0, err)
            with open(os.path.join(dest, "status.json")) as f:
                return json.load(f)["warnings"], err

        night()
        first = os.readlink(os.path.join(dest, "current"))[len("snapshots/"):]
        os.makedirs(os.path.join(dest, "snapshots", first, "root-made"))
        with open(os.path.join(dest, "snapshots", first, "root-made", "x"), "w") as f:
            f.write("root's")
        time.sleep(1.1)
        self.assertEqual(night(), ([], ""))  # the first was current as it began: kept
        time.sleep(1.1)
        warnings, err = night()
        self.assertEqual([w["kind"] for w in warnings], ["prune"], warnings)
        self.assertEqual(err, "folvane-backup: %s\n" % warnings[0]["message"])
        self.assertIn("Permission denied", err)

    @NATIVE
    def test_root_changes_the_history_for_the_owner(self):
        # A rollback and a pin by hand as root into an account's destination (a unit's, say):
        # what they make is the account's, so that its later nights go on.
        self.setup_owner(1)
        dest = self.dest

        def run(*args, as_owner=True):
            status, _, err = self.run_backup(*args, as_owner=as_owner)
            self.assertEqual(status, 0, err)
            return os.path.basename(os.readlink(os.path.join(dest, "current")))

        first = run()
        run()
        self.assertEqual(run("--rollback", first, as_owner=False), first)
        run("--pin", first, as_owner=False)
        owners = {os.lstat(os.path.join(dest, name)).st_uid for name in os.listdir(dest)}
        self.assertEqual(owners, {OTHER_UID})
        self.assertNotEqual(run(), first)  # the account's next night still promotes


if __name__ == "__main__":
    unittest.main()
