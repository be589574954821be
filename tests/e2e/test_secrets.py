"""What a local user, the environment or a crash could learn from or do to a run: the token
secret and the base URL's password leave the process table, the process cannot be dumped,
no environment variable reaches the libraries, and messages hide passwords and quote
names. The harness checks that the token secret shows in no output."""

import contextlib
import json
import os
import resource
import shutil
import signal
import ssl
import subprocess
import sys
import threading
import unittest

import harness
from harness import E2ETestCase, Wiki, book, page, json_answer, make_certs, ID, SECRET

LIST = "/api/books?count=200&offset=0"
NATIVE = unittest.skipIf(getattr(harness, "TOOL_WRAPPER", None), "needs the native process")


def empty_list():
    return json_answer({"data": [], "total": 0})


class Withheld:
    """A server that holds back its answer to the first request until `release()`."""

    def __init__(self, test, answer=empty_list):
        self.arrived = threading.Event()
        self._release = threading.Event()
        self._answer = answer

        def handler(req):
            if not self.arrived.is_set():
                self.arrived.set()
                self._release.wait(60)
            return self._answer()
        self.server = test.serve(handler)
        test.addCleanup(self._release.set)

    def release(self):
        self._release.set()


@contextlib.contextmanager
def running(test, cmd, withheld, **kw):
    """Starts `cmd`, waits until its first request has arrived at `withheld`, yields the
    process, then lets the server answer and collects the outcome into proc.result."""
    proc = subprocess.Popen(cmd, cwd=kw.pop("cwd", test.tmp), env=kw.pop("env", harness.TOOL_ENV),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, **kw)
    try:
        test.assertTrue(withheld.arrived.wait(30), "no request arrived")
        yield proc
    finally:
        withheld.release()
        out, err = proc.communicate(timeout=60)
        proc.result = (out.decode("utf-8", "replace"), err.decode("utf-8", "replace"))
        test.assertNotIn(SECRET, proc.result[0] + proc.result[1])


class TestProcessTable(E2ETestCase):
    @NATIVE
    def test_secret_and_url_password_are_wiped_from_the_arguments(self):
        withheld = Withheld(self)
        port = withheld.server.port
        early = "early-secret"
        base = "http://reader:pa55word@127.0.0.1:%d" % port
        args = ["-tokensecret", early, "-baseurl", base, "-tokenid", ID,
                "--tokensecret=" + SECRET, "-exportdir", "out", "--", "-tokensecret", "kept"]
        with running(self, [harness.BIN] + args, withheld) as proc:
            with open("/proc/%d/cmdline" % proc.pid, "rb") as f:
                cmdline = f.read().decode().split("\0")[:-1]
        self.assertEqual(proc.returncode, 0, proc.result[1])
        # Every value consumed is wiped, the overridden one too; argv[0], the other
        # options and what follows "--" stay as they were.
        self.assertEqual(cmdline, [
            harness.BIN, "-tokensecret", "x" * len(early),
            "-baseurl", "http://reader:xxxxxxxx@127.0.0.1:%d" % port, "-tokenid", ID,
            "--tokensecret=" + "x" * len(SECRET), "-exportdir", "out", "--", "-tokensecret",
            "kept"])
        # The real values were used all the same.
        self.assertEqual(withheld.server.requests[0].header("Authorization"),
                         "Token %s:%s" % (ID, SECRET))


class TestDumps(E2ETestCase):
    @NATIVE
    def test_process_is_not_dumpable(self):
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("needs root and setpriv")
        nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        # A copy that user nobody can reach, wherever the build lies.
        os.chmod(self.tmp, 0o755)
        binary = os.path.join(self.tmp, "folvane-export")
        shutil.copy(harness.BIN, binary)
        withheld = Withheld(self)
        cmd = nobody + [binary, "-baseurl", withheld.server.url, "-tokenid", ID,
                        "-tokensecret", SECRET]
        with running(self, cmd, withheld, cwd="/") as proc:
            # A dumpable process's /proc files belong to its user; a non-dumpable one's to
            # root, so that other processes of that user cannot read its memory.
            owners = {name: os.stat("/proc/%d/%s" % (proc.pid, name)).st_uid
                      for name in ("status", "mem", "environ")}
            with open("/proc/%d/status" % proc.pid) as f:
                uid_line = [line for line in f if line.startswith("Uid:")][0]
        self.assertEqual(uid_line.split()[1], "65534")
        self.assertEqual(owners, {"status": 0, "mem": 0, "environ": 0})
        self.assertEqual(proc.returncode, 0, proc.result[1])

    @NATIVE
    def test_crash_leaves_no_core_file(self):
        with open("/proc/sys/kernel/core_pattern") as f:
            pattern = f.read().strip()
        if pattern.startswith("|") or "/" in pattern:
            self.skipTest("core files do not go to the working directory here: " + pattern)
        withheld = Withheld(self)
        cmd = [harness.BIN, "-baseurl", withheld.server.url, "-tokenid", ID,
               "-tokensecret", SECRET]
        unlimited = lambda: resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY,) * 2)
        with running(self, cmd, withheld, preexec_fn=unlimited) as proc:
            os.kill(proc.pid, signal.SIGABRT)
            proc.wait(30)
        self.assertEqual(proc.returncode, -signal.SIGABRT)
        self.assertEqual([n for n in os.listdir(self.tmp) if n.startswith("core")], [])


# Runs inside a network and mount namespace of its own: a DNS server on that namespace's
# loopback records every name asked for (and knows none), then the command runs with the
# environment given. Prints the names and the command's status as JSON.
DNS_PROBE = r'''
import json, socket, subprocess, sys, threading
resolv, env, cmd = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3:]
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
subprocess.run(["mount", "--bind", resolv, "/etc/resolv.conf"], check=True)
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.1", 53))
names = []
def serve():
    while True:
        data, peer = sock.recvfrom(512)
        i, labels = 12, []
        while i < len(data) and data[i]:
            labels.append(data[i + 1:i + 1 + data[i]].decode("latin-1"))
            i += 1 + data[i]
        names.append(".".join(labels))
        # NXDOMAIN, the question echoed, no answer.
        sock.sendto(data[:2] + bytes([0x80 | (data[2] & 1), 0x83]) + data[4:6] + bytes(6)
                    + data[12:i + 5], peer)
threading.Thread(target=serve, daemon=True).start()
p = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
print(json.dumps({"status": p.returncode, "stderr": p.stderr.decode("utf-8", "replace"),
                  "names": names}))
'''


class TestEnvironment(E2ETestCase):
    def run_list(self, base, env):
        return self.run_tool("-baseurl", base, "-tokenid", ID, "-tokensecret", SECRET, env=env)

    def test_tls_variables_are_not_read(self):
        certs = make_certs(os.path.join(self.tmp, "certs"))
        server = self.serve(lambda req: empty_list(),
                            tls=(certs["self_signed_cert"], certs["self_signed_key"]))
        server._ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        server._ctx.set_ciphers("ECDHE-RSA-AES128-GCM-SHA256")
        # A configuration that leaves no cipher the server takes: if it were read, the
        # handshake would fail before the certificate is ever looked at.
        conf = os.path.join(self.tmp, "openssl.cnf")
        with open(conf, "w") as f:
            f.write("openssl_conf = c\n[c]\nssl_conf = s\n[s]\nsystem_default = d\n[d]\n"
                    "CipherString = ECDHE-RSA-AES256-GCM-SHA384\n")
        keylog = os.path.join(self.tmp, "keys.log")
        r = self.run_list(server.url, {"SSLKEYLOGFILE": keylog, "OPENSSL_CONF": conf})
        self.assertPanic(r, 'Get "%s%s": SSL certificate problem: self-signed certificate'
                         % (server.url, LIST))
        self.assertFalse(os.path.exists(keylog), "TLS secrets were logged")

    def test_resolver_variables_are_not_read(self):
        harness.require(self, "net", "mount", "/etc/resolv.conf")
        resolv = os.path.join(self.tmp, "resolv.conf")
        with open(resolv, "w") as f:
            f.write("nameserver 127.0.0.1\n")
        aliases = os.path.join(self.tmp, "aliases")
        with open(aliases, "w") as f:
            f.write("myalias aliastarget.test\n")
        env = dict(harness.TOOL_ENV, HOSTALIASES=aliases, LOCALDOMAIN="evil.test",
                   RES_OPTIONS="ndots:3 attempts:1")
        cmd = list(getattr(harness, "TOOL_WRAPPER", None) or []) + [
            harness.BIN, "-baseurl", "http://myalias:1", "-tokenid", ID, "-tokensecret", SECRET]
        p = subprocess.run(["unshare", "--net", "--mount", sys.executable, "-c", DNS_PROBE,
                            resolv, json.dumps(env)] + cmd, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=180, check=True)
        got = json.loads(p.stdout)
        self.assertNotIn(SECRET, got["stderr"])
        self.assertEqual(got["status"], 2, got["stderr"])
        self.assertTrue(got["stderr"].startswith(
            'panic: Get "http://myalias:1%s": Could not resolve host: myalias\n' % LIST),
            got["stderr"])
        # Asked for as written: no alias, no search domain of the caller's choosing.
        self.assertTrue(got["names"], "the resolver asked nothing")
        self.assertEqual(set(got["names"]), {"myalias"})


class TestMessages(E2ETestCase):
    def test_passwords_are_hidden_whatever_the_form_of_the_base_url(self):
        bad_port = "Port number was not a decimal number between 0 and 65535"
        cases = [
            ("http://user:pa/ss@127.0.0.1:1",
             'parse "http://user:***@127.0.0.1:1%s": %s' % (LIST, bad_port)),
            ("http://user:pa?ss@127.0.0.1:1",
             'parse "http://user:***@127.0.0.1:1%s": %s' % (LIST, bad_port)),
            ("http://user:pa#ss@127.0.0.1:1",
             'parse "http://user:***@127.0.0.1:1%s": %s' % (LIST, bad_port)),
            ("http:/user:pass@127.0.0.1:1",
             'parse "http:/user:***@127.0.0.1:1%s": No host part in the URL' % LIST),
            ("user:pass@127.0.0.1:1",
             'Get "user:***@127.0.0.1:1%s": unsupported protocol scheme "user"' % LIST),
        ]
        for base, message in cases:
            with self.subTest(base):
                r = self.run_tool("-baseurl", base, "-tokenid", ID, "-tokensecret", SECRET)
                self.assertPanic(r, message)
                self.assertNotIn("user:pa", r.stderr)

    def test_credentials_that_the_server_repeats_are_hidden(self):
        # What the wiki's error object says, as the abort shows it: the token secret and the
        # base URL's password (as written and decoded) replaced, everything else as it was.
        def rejecting(req):
            return json_answer({"error": {"code": 401, "message": "%s: p%%40ss or p@ss is wrong"
                                          % req.header("Authorization")}}, status=401)
        missing = Wiki(books=[book(1, "b")], pages=[page(2, 1, "p", name="p " + SECRET)])
        missing.page_answers[2] = json_answer(
            {"error": {"code": 403, "message": "no access for " + SECRET}}, status=403)
        cases = [
            (rejecting, "http://u:p%40ss@127.0.0.1:{port}", "unexpected end of JSON input",
             'request: GET "http://u:***@127.0.0.1:{port}%s", status 401, message "Token %s:'
             '<token secret>: <password> or <password> is wrong"' % (LIST, ID), ""),
            (missing, "http://127.0.0.1:{port}",
             'page 2 "p <token secret>" could not be fetched: the answer holds no page (status '
             '403, message "no access for <token secret>")',
             'request: GET "http://127.0.0.1:{port}/api/pages/2", status 403, message "no access '
             'for <token secret>"', "Exporting page 1/1 [p <token secret>]\n"),
        ]
        for handler, base, panic, request, progress in cases:
            with self.subTest(panic):
                server = self.serve(handler)
                r = self.run_tool("-baseurl", base.format(port=server.port), "-tokenid", ID,
                                  "-tokensecret", SECRET)
                self.assertPanic(r, panic)
                self.assertEqual(r.stderr.split("\n")[2], request.format(port=server.port))
                self.assertIn(progress, r.stdout)
                self.assertNotIn("p@ss", r.stderr)

    def test_page_names_are_quoted_in_abort_messages(self):
        name = "evil\nline\r\x1b[2Jend"
        wiki = Wiki(books=[book(1, "b")], pages=[page(2, 1, "p", name=name)])
        wiki.page_answers[2] = json_answer({"error": {"code": 404, "message": "gone"}})
        server = self.serve(wiki)
        r = self.export(server)
        self.assertPanic(r, 'page 2 "evil\\nline\\r\\x1b[2Jend" could not be fetched: the answer '
                            'holds no page (status 200, message "gone")')
        self.assertNotIn("\x1b", r.stderr)
        self.assertNotIn("\r", r.stderr)
        # The progress line escapes the control characters as well.
        self.assertIn("Exporting page 1/1 [evil\\nline\\r\\x1b[2Jend]\n", r.stdout)

    def test_names_reach_the_terminal_without_control_characters(self):
        # In a progress line only control characters are escaped; everything else,
        # a bidirectional override included, shows as it is.
        cases = [
            ("\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\a\\x1b[2J"),
            ("forged\nExporting page 9/9 [x]", "forged\\nExporting page 9/9 [x]"),
            ("csi\u009b2J del\x7f tab\t", "csi\\u009b2J del\\x7f tab\\t"),
            ("report\u202efdp.exe", "report\u202efdp.exe"),
            ('say "hi" \\ caf\u00e9\u00a0\u2028', 'say "hi" \\ caf\u00e9\u00a0\u2028'),
        ]
        pages = [page(i + 1, 1, "p%d" % (i + 1), name=name) for i, (name, _) in enumerate(cases)]
        server = self.serve(Wiki(books=[book(1, "b")], pages=pages))
        r = self.export(server)
        self.assertEqual(r.status, 0, r.stderr)
        lines = [line for line in r.stdout.split("\n") if line.startswith("Exporting")]
        self.assertEqual(lines, ["Exporting page %d/%d [%s]" % (i + 1, len(cases), shown)
                                 for i, (_, shown) in enumerate(cases)])
        for bad in ("\x1b", "\x07", "\x7f", "\u009b", "\t", "\r"):
            self.assertNotIn(bad, r.stdout)

    def test_text_from_the_server_is_escaped_in_messages(self):
        # Names, paths and the raw text of a bad timestamp are quoted alike: control
        # characters and characters that do not print (U+202E, U+FEFF) escaped.
        climbing = Wiki(books=[book(1, "..")],
                        pages=[page(2, 1, "x\u202etxt.exe", name="\u202eevil\x1b[2J\ufeff")])
        stamp = Wiki(books=[book(1, "b", created_at="2024\x7f\u009b2J\u202e")])
        cases = [
            (climbing, 'page 2 "\\u202eevil\\x1b[2J\\ufeff": path "%s/x\\u202etxt.exe.html" lies '
                       'outside the export directory "%s/page-export"'),
            (stamp, 'cannot decode "2024\\x7f\\u009b2J\\u202e" into Book field "created_at": '
                    "not an RFC 3339 timestamp"),
        ]
        for wiki, message in cases:
            with self.subTest(message):
                r = self.export(self.serve(wiki))
                self.assertPanic(r, message.replace("%s", os.path.realpath(self.tmp)))
                for bad in ("\x1b", "\x7f", "\u009b", "\u202e", "\ufeff"):
                    self.assertNotIn(bad, r.stderr)


class TestLongAndQuotedLines(E2ETestCase):
    """The server repeats the credentials in lines longer than a pipe's read, and in names
    that the abort quotes: they are hidden whole, in folvane-export's own abort lines and in
    everything a night passes on or records."""

    PASSWORD = 'pa"ss\\wd'  # in the base URL: pa%22ss%5Cwd

    def wikis(self):
        # A book slug of about 4000 bytes ending in the secret: no folder can have that name.
        long_slug = Wiki(books=[book(1, "b" * 4000 + SECRET)],
                         pages=[page(2, 1, "p", markdown="x")])
        # A name past 4096 bytes, then the secret and the password, with a NUL in the slug.
        nul = Wiki(books=[book(1, "b")],
                   pages=[page(2, 1, "a\x00b", markdown="x",
                               name="A" * 4069 + SECRET + " " + self.PASSWORD)])
        return {"long slug": long_slug, "name past 4096 bytes": nul}

    def base(self, server):
        return "http://u:pa%22ss%5Cwd@127.0.0.1:{}".format(server.port)

    def assertHidden(self, text):
        for shown in (SECRET[:6], SECRET[-6:], "pa\"ss", "pa\\\"ss", "ss\\wd", "ss\\\\wd"):
            self.assertNotIn(shown, text)

    def test_the_exports_abort_hides_them(self):
        for label, wiki in self.wikis().items():
            with self.subTest(label):
                server = self.serve(wiki)
                r = self.run_tool("-baseurl", self.base(server), "-tokenid", ID,
                                  "-tokensecret", SECRET, "-exportdir", "out-" + label[:4])
                self.assertPanic(r)
                self.assertIn("<token secret>", r.panic_line())
                self.assertHidden(r.stdout + r.stderr)

    def test_a_night_hides_them_in_its_output_summary_and_status(self):
        backup = os.path.join(os.path.dirname(harness.BIN), "folvane-backup")
        secret_file = harness.write_secret_file(os.path.join(self.tmp, "secret"))
        for label, wiki in self.wikis().items():
            with self.subTest(label):
                dest = os.path.join(self.tmp, "dest-" + label[:4])
                os.mkdir(dest, 0o755)
                server = self.serve(wiki)
                proc = subprocess.run(
                    harness.tool_command(backup) + [
                        "--base-url", self.base(server), "--token-id", ID,
                        "--token-secret-file", secret_file, "--dest", dest],
                    cwd=self.tmp, stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                    env=harness.TOOL_ENV)
                out, err = proc.stdout.decode(errors="replace"), proc.stderr.decode(errors="replace")
                self.assertEqual(proc.returncode, 1, err)
                with open(os.path.join(dest, "status.json")) as f:
                    error = json.load(f)["error"]
                # Kept to their first 4096 bytes, where the secret begins: hidden, then cut.
                self.assertIn("<tok", error)
                self.assertIn("<tok", out.splitlines()[-1])
                self.assertIn("<token secret>", err)
                for text in (out, err, error):
                    self.assertHidden(text)
