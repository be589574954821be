#!/usr/bin/env python3
"""Checks that each fuzz target takes linear time on large inputs: for every shape
below it runs the target (libFuzzer build) on a document of about SMALL bytes and one
of about 8 × SMALL bytes, and fails when the larger one costs more than LIMIT times as
much per byte; for the JSON targets it also compares arrays nested 9990 deep with ones
nested 100 deep, of the same size, by the same rule. Shapes are the worst cases worth
knowing of: long strings full of escapes, many members and records, deep nesting, many
mismatches, long numbers and keys, a syntax error after a long stretch, many arguments.

Usage: fuzz/linearity.py [--small BYTES] BUILD_DIR [TARGET...]"""

import os
import re
import subprocess
import sys
import tempfile

SMALL = 1 << 20  # --small
FACTOR = 8
LIMIT = 3.0
FAST_MS = 40  # below this, the large input is fast whatever its slope
RUNS = 3

PIECE = b'ab\\"c\xc3\xa9\xff\\u20ac\\uD83D\\uDE00\\ud800x0123456789\\\\\\n'


def fill(unit, size, head=b"", tail=b"", sep=b""):
    """`head`, then `unit` repeated (with `sep` between) to about `size` bytes, then `tail`."""
    n = max(1, (size - len(head) - len(tail)) // (len(unit) + len(sep)))
    return head + sep.join([unit] * n) + tail


def record(i=1):
    return (b'{"id": %d, "book_id": 2, "chapter_id": 3, "name": "N\\u00e9", "slug": "s-%d", '
            b'"html": "<p>\\"x\\"</p>", "markdown": "", "priority": 1, '
            b'"created_at": "2024-01-02T03:04:05.123Z", "updated_at": "2024-01-02T03:04:05Z", '
            b'"draft": false, "template": true, "revision_count": 9, "Description": "d"}' % (i, i))


def deep(depth=5000):
    return b"[" * depth + b"]" * depth


def object_shapes(size):
    return {
        "long string": fill(PIECE, size, b'{"name": "', b'"}'),
        "long raw member": fill(PIECE, size, b'{"data": ["', b'"]}'),
        "many members": fill(b'"id": 1, "NAME": "n", "\xc5\xbfLUG": "s", "other": [1, {}]',
                             size, b"{", b"}", b", "),
        "many mismatches": fill(b'"id": "x", "name": 5, "draft": 0', size, b"{", b"}", b", "),
        "deep skipped values": fill(deep(), size, b'{"x": [', b"]}", b","),
        "long key": fill(b"\xc5\xbf", size, b'{"', b'": 1}'),
        "long number": fill(b"1", size, b'{"id": ', b"}"),
        "unterminated string": fill(b"a", size, b'{"name": "'),
        "error after spaces": fill(b" ", size, b"[", b"x"),
    }


def array_shapes(size):
    return {
        "many records": fill(record(), size, b"[", b"]", b","),
        "wrong elements": fill(b'null, 5, "x", [1], {"id": "x"}', size, b"[", b"]", b", "),
        "deep elements": fill(deep(), size, b"[", b"]", b","),
        "long strings in records": fill(PIECE, size, b'[{"html": "', b'"}]'),
    }


def shapes(target, size):
    if target == "json":
        return dict(object_shapes(size), **array_shapes(size))
    if target == "list":
        out = {"envelope of " + k: b'{"total": 1, "data": ' + v + b"}"
               for k, v in array_shapes(size).items()}
        out["many envelope members"] = fill(b'"data": [], "Total": 1', size, b"{", b"}", b", ")
        return out
    if target == "records":
        return array_shapes(size)
    if target == "page":
        out = object_shapes(size)
        out["page of long html"] = fill(PIECE, size, b'{"id": 1, "html": "', b'", "markdown": ""}')
        return out
    if target == "flags":
        return {
            "many options": fill(b"-baseurl=x\0--tokenid\0y", size, sep=b"\0"),
            "many arguments left": fill(b"rest", size, b"-exportdir=d\0x\0", sep=b"\0"),
            "long value": fill(b"v", size, b"-baseurl\0"),
            "long unknown name": fill(b"n", size, b"--"),
            "long default": fill(b"\xff\xc2\x85\"\\\n\xe2\x82\xac", size),
        }
    if target == "manifest":
        head = b"folvane-backup manifest 1\nkind full\nnights-since-full 0\n"
        n = max(1, size // 260)
        entries = b"".join(manifest_entry(i) for i in range(1, n + 1))
        return {
            "many entries": head + entries + b"end %d\n" % n,
            "one long line": fill(b"x", size, head),
            "long escaped path": fill(b"\\u0001", size, head + b'{"id":1,"path":"'),
            "many short lines": fill(b"\n", size, head),
        }
    if target == "history":
        n = max(1, size // 60)
        return {
            "many promotions": b"".join(b"promoted %s %d 5\n" % (snapshot_name(i), i)
                                        for i in range(n)),
            "many pins": b"".join(b"pinned %s\n" % snapshot_name(i) for i in range(n)),
            "many comments": fill(b"# a comment\n", size),
            "one long line": fill(b"promoted ", size),
        }
    if target == "titles":
        head = b"folvane-backup titles 1\n"
        n = max(1, size // 110)
        pages = b"".join(b'{"page":%d,"book_id":1,"chapter_id":0,"name":"Page %d","priority":1,'
                         b'"draft":false,"template":false}\n' % (i, i) for i in range(1, n + 1))
        return {
            "many pages": head + pages + b"end %d\n" % n,
            "one long name": fill(b"\\u00e9", size, head + b'{"book":1,"name":"', b'"}\n'),
            "many short lines": fill(b"\n", size, head),
        }
    if target == "config":
        return {
            "many comments": fill(b"# keep = 3\n\n", size),
            "long value": fill(b"x", size, b"base-url = http://", b"\n"),
            "many spaces": fill(b" \t", size, b"keep", b"= 3\n"),
        }
    raise SystemExit("unknown target " + target)


def manifest_entry(i):
    return (b'{"id":%d,"book_id":1,"chapter_id":0,"path":"b/p-%d.md",'
            b'"updated_at":"2024-01-02T03:04:05.000000000Z","revision_count":1,"size":3,'
            b'"mtime_ns":7,"sha256":"%s"}\n' % (i, i, b"a" * 64))


def snapshot_name(i):
    """Distinct snapshot names: a second of a day, then a suffix."""
    day, rest = divmod(i, 86400 * 9)
    second, suffix = divmod(rest, 9)
    name = b"%04d-01-01T%02d%02d%02dZ" % (2000 + day, second // 3600 % 24, second // 60 % 60,
                                          second % 60)
    return name + (b"-%d" % (suffix + 1) if suffix else b"")


def time_files(binary, files):
    """{file: ms for RUNS runs} from libFuzzer's own report."""
    out = subprocess.run([binary, "-runs=%d" % RUNS, "-timeout=120", "-rss_limit_mb=4096",
                          "-max_len=%d" % (4 * SMALL * FACTOR)] + files,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=1800)
    text = out.stdout.decode(errors="replace")
    if out.returncode != 0:
        sys.stdout.write(text[-4000:])
        raise SystemExit("%s failed on a large input (status %d)" % (binary, out.returncode))
    return {m.group(1): int(m.group(2)) for m in re.finditer(r"Executed (\S+) in (\d+) ms", text)}


def nested(target, size, depth):
    """A document of `size` bytes whose bulk is arrays nested `depth` deep, where each
    target meets it: a skipped member, the records' elements, an unknown page member."""
    blocks = fill(deep(depth), size, b"[", b"]", b",")
    if target == "json":
        return b'{"data": ' + blocks + b"}"
    if target == "list":
        return b'{"total": 1, "data": ' + blocks + b"}"
    if target == "records":
        return blocks
    if target == "page":
        return b'{"id": 1, "html": "x", "other": ' + blocks + b"}"
    return None


def pairs(target):
    """(check, name, cheap document, document that must cost no more per byte)."""
    small, large = shapes(target, SMALL), shapes(target, SMALL * FACTOR)
    out = [("size", name, small[name], large[name]) for name in small]
    # The cost per byte must not depend on how deep the values nest either.
    if nested(target, 1, 1) is not None:
        size = SMALL * FACTOR
        out.append(("depth", "nested 100 vs 9990 deep", nested(target, size, 100),
                    nested(target, size, 9990)))
    return out


def main():
    global SMALL
    args = sys.argv[1:]
    if args[:1] == ["--small"]:
        SMALL, args = int(args[1]), args[2:]
    build = args[0]
    targets = args[1:] or ["json", "list", "records", "page", "flags", "manifest", "history",
                           "config", "titles"]
    failed = []
    print("%-8s %-5s %-36s %9s %9s %9s %9s %7s" % ("target", "check", "shape", "bytes", "ms",
                                                     "bytes", "ms", "slope"))
    with tempfile.TemporaryDirectory() as tmp:
        for target in targets:
            binary = os.path.join(build, "fuzz", "fuzz_" + target)
            checks = pairs(target)
            files, sizes = [], {}
            warm = os.path.join(tmp, "warm")
            with open(warm, "wb") as f:
                f.write(b"{}")
            for i, (_, _, a, b) in enumerate(checks):
                for kind, doc in (("a", a), ("b", b)):
                    path = os.path.join(tmp, "%s-%d-%s" % (target, i, kind))
                    with open(path, "wb") as f:
                        f.write(doc)
                    files.append(path)
                    sizes[path] = len(doc)
            ms = time_files(binary, [warm] + files)
            for i, (check, name, _, _) in enumerate(checks):
                a, b = files[2 * i], files[2 * i + 1]
                ta, tb = max(ms[a], 1), ms[b]
                slope = (tb / sizes[b]) / (ta / sizes[a])
                bad = tb > FAST_MS and slope > LIMIT
                print("%-8s %-5s %-36s %9d %9d %9d %9d %7.2f%s" % (
                    target, check, name, sizes[a], ms[a], sizes[b], tb, slope,
                    "  SUPERLINEAR" if bad else ""))
                if bad:
                    failed.append("%s: %s" % (target, name))
    print("time per byte at %d× the size, or nested 9990 instead of 100 deep: at most %.1f× "
          "(or under %d ms for %d runs)" % (FACTOR, LIMIT, FAST_MS, RUNS))
    if failed:
        raise SystemExit("superlinear: " + ", ".join(failed))


if __name__ == "__main__":
    main()
