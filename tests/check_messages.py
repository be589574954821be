"""Checks that every message the documents list is one the tool really prints.

Usage: check_messages.py README.md man/folvane-export.1.in RECORD_DIR

The documented messages are the `code` spans that begin with "panic: " in the README's
"When something goes wrong" section (outside code blocks), and the tags (the lines after
.TP and .TQ) of the man page's DIAGNOSTICS section. Each must match, as a whole, the first line of standard error of
some end-to-end test run; the harness keeps those lines in RECORD_DIR, and CTest runs this
check after all of them. In a documented message "..." and "…", a <word> in angle brackets
(README) and text set in italic or roman inside a bold tag (man page) stand for any text;
https://wiki.example.com stands for any base URL and wiki.example.com for any host.

Exit status 0 when all match, 1 when one does not, 77 (a skip) when one does not but some
end-to-end test skipped itself (the harness notes those in RECORD_DIR too): without root, a
mount namespace or another user, under an emulator or a sanitizer, the tests that make some
messages cannot run.
"""

import glob
import json
import os
import re
import sys

ANY = re.compile(r"\.\.\.|…|<[a-z][a-z ]*>|https://wiki\.example\.com|wiki\.example\.com")


def to_regex(text):
    """`text` with its placeholders (see above) as a regular expression."""
    out, pos = [], 0
    for m in ANY.finditer(text):
        out.append(re.escape(text[pos:m.start()]))
        token = m.group()
        if token.startswith("https://"):
            out.append(r'https?://[^/"]+')
        elif token.startswith("wiki."):
            out.append(r'[^/"]+')
        else:
            out.append(".*")
        pos = m.end()
    out.append(re.escape(text[pos:]))
    return "".join(out)


def section(lines, start, is_end):
    """The lines after the one equal to `start`, up to the first for which `is_end` holds."""
    try:
        first = lines.index(start) + 1
    except ValueError:
        sys.exit("no %r section" % start)
    rest = lines[first:]
    end = next((i for i, line in enumerate(rest) if is_end(line)), len(rest))
    return rest[:end]


def readme_messages(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    body = section(lines, "## When something goes wrong", lambda l: l.startswith("## "))
    # Code blocks show whole outputs, not the messages listed.
    prose, fenced = [], False
    for line in body:
        if line.startswith("```"):
            fenced = not fenced
        elif not fenced:
            prose.append(line)
    found = []
    for span in re.findall(r"`([^`]+)`", "\n".join(prose)):
        span = re.sub(r"\s*\n\s*", " ", span)  # a span broken over two lines reads as one
        if span.startswith("panic: ") and span != "panic: ":  # not the prefix alone
            found.append((span, to_regex(span)))
    return found


TROFF_CHARS = {"dq": '"', "aq": "'", "lq": '"', "rq": '"', "mu": "×", "em": "—", "en": "–"}


def troff_tag(line):
    """A bold tag line (".B text") as (plain text, regex): bold text is literal, italic
    and roman text is a placeholder."""
    if not line.startswith(".B "):
        return None
    text, regex, font, previous = [], [], "B", "B"
    literal = []

    def flush():
        if literal:
            plain = "".join(literal)
            text.append(plain)
            regex.append(to_regex(plain) if font == "B" else ".*")
            literal.clear()

    s, i = line[3:], 0
    while i < len(s):
        if s.startswith("\\f", i):
            flush()
            new = s[i + 2]
            previous, font = font, (previous if new == "P" else new)
            i += 3
        elif s.startswith("\\(", i):
            literal.append(TROFF_CHARS.get(s[i + 2:i + 4], "?"))
            i += 4
        elif s.startswith("\\-", i) or s.startswith("\\e", i):
            literal.append("-" if s[i + 1] == "-" else "\\")
            i += 2
        elif s.startswith("\\&", i):
            i += 2
        else:
            literal.append(s[i])
            i += 1
    flush()
    return "".join(text), "".join(regex)


def man_messages(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    body = section(lines, ".SH DIAGNOSTICS", lambda l: l.startswith(".SH "))
    found = []
    for prev, line in zip(body, body[1:]):
        if prev in (".TP", ".TQ"):
            tag = troff_tag(line)
            if tag is None:
                sys.exit("DIAGNOSTICS: a tag that is not a .B line: %r" % line)
            found.append(tag)
    return found


def main(readme, man, record_dir):
    recorded, skipped = set(), set()
    for name in glob.glob(os.path.join(record_dir, "*.jsonl")):
        into = skipped if name.endswith(".skipped.jsonl") else recorded
        with open(name, encoding="utf-8") as f:
            into.update(json.loads(line) for line in f if line.strip())
    if not recorded:
        sys.exit("no messages recorded in %s: run the end-to-end tests first" % record_dir)

    missing = []
    for where, messages in (("README.md", readme_messages(readme)),
                            ("the man page's DIAGNOSTICS", man_messages(man))):
        if not messages:
            sys.exit("%s lists no messages: has its form changed?" % where)
        for text, regex in messages:
            if not any(re.fullmatch(regex, line) for line in recorded):
                missing.append("%s: %s\n    (as %s)" % (where, text, regex))
    if not missing:
        return 0
    print("Documented messages that no end-to-end test made the tool print (a message "
          "changed in the code but not in the documents, or a test that no longer runs):")
    for m in missing:
        print("  " + m)
    if skipped:
        print("End-to-end tests that skipped themselves here, and may be the ones that make "
              "those messages:")
        for line in sorted(skipped):
            print("  " + line)
        return 77
    return 1


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
