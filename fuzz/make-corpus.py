#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target into fuzz/corpus/<target>/ from the
tests' fixtures: the records and answers of the end-to-end harness and tests, the
raw JSON of tests/api_test.cc, the argument vectors of tests/flags_test.cc and a
few files of the JSON conformance suite. The readers of a backup's destination
are seeded from real nights: build/folvane-backup run against the scripted wiki
(a full night, an incremental one, a pin), its manifests, titles and history kept
as they were written, and the configuration files of the package and the tests.
Without that binary those two folders are left as they are. Rerun after the
fixtures change; files named "regress-*" (past findings) are kept as they are."""

import gzip
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SUITE = os.path.join(ROOT, "..", "shared", "testdata", "json-test-suite")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from harness import ID, SECRET, Server, Wiki, book, chapter, page  # noqa: E402

BACKUP_BIN = os.path.join(ROOT, "build", "folvane-backup")

SUITE_FILES = [
    "y_object_basic.json", "y_object_duplicated_key.json", "y_object_escaped_null_in_key.json",
    "y_object_extreme_numbers.json", "y_object_long_strings.json", "y_object_string_unicode.json",
    "y_string_accepted_surrogate_pairs.json", "y_string_allowed_escapes.json",
    "y_string_unicode_escaped_double_quote.json", "y_array_heterogeneous.json",
    "y_number_real_capital_e_neg_exp.json", "y_structure_whitespace_array.json",
    "i_number_huge_exp.json", "i_number_too_big_neg_int.json", "i_string_UTF-8_invalid_sequence.json",
    "i_string_incomplete_surrogate_pair.json", "i_string_inverted_surrogates_U+1D11E.json",
    "i_string_overlong_sequence_6_bytes.json", "i_string_not_in_unicode_range.json",
    "i_structure_500_nested_arrays.json", "i_structure_UTF-8_BOM_empty_object.json",
    "n_array_unclosed_with_object_inside.json", "n_number_0.e1.json", "n_number_-01.json",
    "n_object_trailing_comment.json", "n_string_1_surrogate_then_escape_u1x.json",
    "n_string_invalid_utf8_after_escape.json", "n_structure_null-byte-outside-string.json",
    "n_structure_whitespace_formfeed.json",
]


def inflated(data):
    return gzip.decompress(data) if data[:2] == b"\x1f\x8b" else data


def dumps(value):
    return json.dumps(value, ensure_ascii=False).encode()


def raw_strings(path):
    """The raw string literals R"(...)" of a C++ file."""
    with open(path, encoding="utf-8") as f:
        return [m.encode() for m in re.findall(r'R"\((.*?)\)"', f.read(), re.S)]


def flag_vectors(path):
    """The argument vectors of the option parser's table: {{"a", "b"}, FlagOutcome..."""
    out = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = re.match(r'\s*\{\{(.*?)\}, FlagOutcome', line)
            if m:
                out.append([s.encode() for s in re.findall(r'"((?:[^"\\]|\\.)*)"', m.group(1))])
    return out


def records():
    b = [book(1, "guide"), book(2, "bücher", description="Grüße \"quoted\"\n")]
    c = [chapter(10, 1, "setup"), chapter(11, 2, "kapitel-ü", created_at="last tuesday")]
    p = [page(3, 1, "intro", html="<p>Hello \"world\"</p>\n", name="Intro"),
         page(4, 1, "install", chapter_id=10, markdown="# Install\r\n\tsteps ✓\n"),
         page(5, 2, "grüße", chapter_id=11, html="<p>Grüße, 世界 😀</p>"),
         page(9, 1, "draft", html="d", draft=True, template=True)]
    return b, c, p


def corpus():
    b, c, p = records()
    listed = [{k: v for k, v in x.items() if k not in ("html", "markdown")} for x in p]
    api_raw = raw_strings(os.path.join(ROOT, "tests", "api_test.cc"))
    # The answers of tests/e2e/test_paging.py, as the scripted server sends them.
    answers = {
        "null-data": dumps({"data": None, "total": 0}),
        "extra-members": dumps({"data": [], "total": 0, "from": 0, "links": {"a": [1]}}),
        "letter-case": b'{"DATA": [{"ID": 1, "SLUG": "x"}], "ToTaL": 1}',
        "rejected-token": dumps({"error": {"code": 401, "message": "Unauthenticated"}}),
        "truncated": b'{"data": [{"id": 1',
        "html-error": b"<html><body>502 Bad Gateway</body></html>",
        "array-not-object": dumps([{"data": []}]),
        "data-object": dumps({"data": {"id": 1}, "total": 1}),
        "total-string": dumps({"data": [], "total": "0"}),
        "bad-timestamp": dumps({"data": [book(1, "b", created_at="yesterday")]}),
        "text-after": b'{"data": []} {}',
        "empty": b"",
    }
    lists = {
        "books": dumps({"data": b, "total": len(b)}),
        "chapters": dumps({"data": c, "total": len(c)}),
        "pages": dumps({"data": listed, "total": len(listed)}),
    }
    out = {}
    json_seeds = out.setdefault("json", {})
    for name in SUITE_FILES:
        with open(os.path.join(SUITE, name), "rb") as f:
            json_seeds["suite-" + name[:-5]] = f.read()
    json_seeds["record-every-kind"] = (
        b'{"id": 7, "name": "n\\u00e9\\uD83D\\uDE00", "draft": true, '
        b'"created_at": "1970-01-01T00:00:01.5+01:00", "data": [1, {"a": null}], "slug": "s"}')
    json_seeds["record-folded-keys"] = (
        '{"ID": 1, "Name": "n", "dRAFT": true, "\u017flug": "x", "\\u017fLUG": "y", '
        '"created_at": null, "data": null}').encode()
    json_seeds["record-mismatches"] = (
        b'{"id": 1.5, "name": 5, "draft": "true", "created_at": "2020-13-01T00:00:00Z"}')
    json_seeds["page-answer"] = dumps(p[1])

    out["list"] = dict({"list-" + k: v for k, v in lists.items()},
                       **{"answer-" + k: v for k, v in answers.items()})
    out["records"] = {
        "books": dumps(b), "chapters": dumps(c), "pages": dumps(listed),
        "null": b"null", "empty-array": b"[]",
        "null-and-wrong-elements": b'[{"id": 1}, null, 5, [{"id": 2}], {"id": "x"}]',
    }
    for i, raw in enumerate(r for r in api_raw if r.lstrip().startswith(b"[")):
        out["records"]["api-test-%d" % i] = raw
    out["page"] = {"page-%d" % x["id"]: dumps(x) for x in p}
    out["page"]["deleted"] = dumps({"error": {"code": 404, "message": "Page not found"}})
    out["page"]["null"] = b"null"
    for i, raw in enumerate(r for r in api_raw if r.lstrip().startswith(b"{")):
        (out["list"] if b'"data"' in raw or b'"DATA"' in raw else out["page"])["api-test-%d" % i] = raw
    out["flags"] = {"table-%02d" % i: b"\0".join(v)
                    for i, v in enumerate(flag_vectors(os.path.join(ROOT, "tests", "flags_test.cc")))}
    out["flags"]["full-run"] = b"\0".join([b"-baseurl", b"https://wiki.example", b"-tokenid=id",
                                            b"--tokensecret", b"secret", b"-exportdir=out/dir"])
    out["flags"]["odd-default"] = b"caf\xc3\xa9 \xff\xed\xa0\x80\xc2\x85\n\"\\"
    return out


def nights():
    """The manifests, titles and history of three real nights, keyed by target."""
    b, c, p = records()
    p = p + [page(-4, -1, "negative", chapter_id=-2, markdown="ids below zero",
                  revision_count=-3, updated_at="2024-01-02T04:04:05+01:00")]
    wiki = Wiki(books=b + [book(-1, "minus")], chapters=c + [chapter(-2, -1, "neg")], pages=p)
    out = {"manifest": {}, "history": {}, "titles": {}}
    with tempfile.TemporaryDirectory() as tmp, Server(wiki) as server:
        dest, secret = os.path.join(tmp, "dest"), os.path.join(tmp, "secret")
        os.mkdir(dest, 0o755)
        with open(secret, "w") as f:
            f.write(SECRET + "\n")
        os.chmod(secret, 0o600)
        run = [BACKUP_BIN, "--base-url", server.url, "--token-id", ID, "--token-secret-file",
               secret, "--dest", dest, "--quiet"]
        subprocess.run(run, check=True, stdin=subprocess.DEVNULL)
        wiki.pages[1] = dict(wiki.pages[1], markdown="edited", revision_count=2)
        subprocess.run(run, check=True, stdin=subprocess.DEVNULL)
        names = sorted(n for n in os.listdir(os.path.join(dest, "snapshots"))
                       if n.endswith(".manifest"))
        subprocess.run([BACKUP_BIN, "--dest", dest, "--pin", names[0][:-len(".manifest")]],
                       check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        # The texts, inflated: the files are written compressed, and the readers are
        # fuzzed on the text (a compressed seed would start most mutations damaged).
        for kind, name in zip(("full", "incremental"), names):
            with open(os.path.join(dest, "snapshots", name), "rb") as f:
                out["manifest"]["night-" + kind] = inflated(f.read())
            titles = name[:-len(".manifest")] + ".titles"
            with open(os.path.join(dest, "snapshots", titles), "rb") as f:
                out["titles"]["night-" + kind] = inflated(f.read())
        with open(os.path.join(dest, "history"), "rb") as f:
            out["history"]["nights-and-a-pin"] = f.read()
    # As an earlier version wrote it, without the entries' fetch times.
    out["manifest"]["earlier-version"] = re.sub(
        rb',"fetched_ns":-?[0-9]+', b"", out["manifest"]["night-incremental"])
    return out


def configs():
    with open(os.path.join(ROOT, "packaging", "folvane-backup.conf.example"), "rb") as f:
        out = {"example": f.read()}
    with open(os.path.join(ROOT, "tests", "e2e", "test_backup.py"), encoding="utf-8") as f:
        found = re.findall(r'conf="((?:[^"\\]|\\.)*)"', f.read())
    for i, text in enumerate(sorted(set(found))):
        out["test-%d" % i] = text.encode().decode("unicode_escape").encode()
    out["every-key"] = (b"base-url = https://user:pa%40ss@wiki.example/\n"
                        b"token-id = id\ntoken-secret-file = /etc/s\ndest = /var/d\n"
                        b"keep = 7\nkeep-daily = 1\nkeep-weekly = 2\nkeep-monthly = 3\n"
                        b"min-share = 50%\naccept-shrink = false\naccept-missing-total = true\n"
                        b"accept-empty = false\nmax-runtime = 6h\nretry-after = 90m\n"
                        b"metrics-file = /var/m.prom\nquiet = true\nfull-every = 7\n")
    return out


def main():
    seeds = corpus()
    seeds["config"] = configs()
    if os.path.exists(BACKUP_BIN):
        seeds.update(nights())
    for target, seeds in seeds.items():
        folder = os.path.join(HERE, "corpus", target)
        os.makedirs(folder, exist_ok=True)
        for old in os.listdir(folder):
            if not old.startswith("regress-"):
                os.remove(os.path.join(folder, old))
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        print("%s: %d seeds" % (target, len(seeds)))


if __name__ == "__main__":
    main()
