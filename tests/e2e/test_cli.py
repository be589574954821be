"""The command line: its outcomes, the usage text, the required options and the run's lines."""

import os

from harness import E2ETestCase, Wiki, ID, SECRET, BIN, tool_command

USAGE = """Usage of {prog}:
  -baseurl string
    \tThe base URL of your Folvane instance
  -exportdir string
    \tThe directory to store exported data (default "./page-export")
  -tokenid string
    \tYour Folvane API Token ID
  -tokensecret string
    \tYour Folvane API Token Secret
"""

REQUIRED = "baseurl, tokenid and tokensecret arguments are required"


class TestCommandLine(E2ETestCase):
    def run_as(self, *args):
        """Runs the tool through a relative path, to show argv[0] is quoted as invoked."""
        link = os.path.join(self.tmp, "fx")
        if not os.path.exists(link):
            os.symlink(os.path.abspath(BIN), link)
        return self.run_tool(*args, wrap=lambda cmd: ["./fx" if c == BIN else c for c in cmd])

    def test_outcomes_of_parsing(self):
        server = self.serve(Wiki())
        usage = USAGE.format(prog="./fx")
        cases = [
            (["-h"], 0, ""),
            (["--help"], 0, ""),
            (["-help=yes", "-baseurl", server.url], 0, ""),
            (["-baseurl", server.url, "--foo=bar"], 2, "flag provided but not defined: -foo\n"),
            (["-BASEURL", server.url], 2, "flag provided but not defined: -BASEURL\n"),
            (["-baseurl", server.url, "-tokenid"], 2, "flag needs an argument: -tokenid\n"),
            (["---x"], 2, "bad flag syntax: ---x\n"),
            (["-=x"], 2, "bad flag syntax: -=x\n"),
            (["--=x"], 2, "bad flag syntax: --=x\n"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                r = self.run_as(*args)
                self.assertEqual(r.status, status, r.stderr)
                self.assertEqual(r.stderr, message + usage)
                self.assertEqual(r.stdout, "")
        self.assertEqual(server.requests, [])

    def test_missing_required_options_abort_without_usage(self):
        server = self.serve(Wiki())
        cases = [
            [],
            ["-baseurl=", "-tokenid", ID, "-tokensecret", SECRET],
            ["x", "-baseurl", server.url, "-tokenid", ID, "-tokensecret", SECRET],
            # -baseurl takes "-tokenid" as its value; "x" then ends parsing.
            ["-tokensecret", SECRET, "-baseurl", "-tokenid", "x"],
            ["-baseurl", server.url, "-tokenid", ID, "--", "-tokensecret", SECRET],
        ]
        for args in cases:
            with self.subTest(args=args):
                r = self.run_tool(*args)
                self.assertPanic(r, REQUIRED)
                self.assertNotIn("Usage of", r.stderr)
                self.assertEqual(r.stdout, "")
        self.assertEqual(server.requests, [])

    def test_last_value_holds_and_dash_forms_are_alike(self):
        server = self.serve(Wiki())
        r = self.run_tool("--baseurl=" + server.url, "-tokenid", "first", "--tokenid", ID,
                          "-tokensecret=" + SECRET)
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(len(server.requests), 3)
        for req in server.requests:
            self.assertEqual(req.header("Authorization"), "Token %s:%s" % (ID, SECRET))

    def test_empty_server_prints_the_three_pairs_and_makes_no_directory(self):
        server = self.serve(Wiki())
        r = self.export(server)
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(r.stdout, "Fetching books...\nFetched 0 books\n"
                                   "Fetching chapters...\nFetched 0 chapters\n"
                                   "Fetching pages...\nFetched 0 pages\n")
        self.assertEqual(r.stderr, "")
        self.assertEqual(os.listdir(self.tmp), [])
        self.assertEqual([q.path for q in server.requests],
                         ["/api/books", "/api/chapters", "/api/pages"])

    def test_closed_stdout_does_not_kill_the_run(self):
        server = self.serve(Wiki())
        import shlex
        import subprocess
        r = subprocess.run(
            "%s -baseurl %s -tokenid %s -tokensecret %s | true; echo ${PIPESTATUS[0]}"
            % (" ".join(map(shlex.quote, tool_command())), server.url, ID, SECRET),
            shell=True, executable="/bin/bash", capture_output=True, cwd=self.tmp, timeout=60)
        self.assertEqual(r.stdout.decode().strip(), "0", r.stderr)
