#!/usr/bin/env python3
"""What a user could write instead of the tool: the same export with Python's standard
library (urllib, json), the same requests and pauses, one file per page. Each request
goes through urllib.request.urlopen, as a short script would write it.

    urllib-export.py BASEURL TOKENID TOKENSECRET EXPORTDIR
"""

import json
import os
import sys
import time
import urllib.request


def get(base, token, path):
    req = urllib.request.Request(base + "/api/" + path, headers={"Authorization": "Token " + token})
    with urllib.request.urlopen(req) as answer:
        return json.loads(answer.read())


def collect(base, token, kind):
    records, offset = {}, 0
    while True:
        time.sleep(0.5)
        batch = get(base, token, "%s?count=200&offset=%d" % (kind, offset))["data"]
        records.update((r["id"], r) for r in batch)
        if len(batch) < 200:
            return records
        offset += 200


def main():
    base, token_id, secret, outdir = sys.argv[1:5]
    token = token_id + ":" + secret
    books = collect(base, token, "books")
    chapters = collect(base, token, "chapters")
    pages = collect(base, token, "pages")
    for pid in sorted(pages):
        page = get(base, token, "pages/%d" % pid)
        folder = os.path.join(outdir, books[page["book_id"]]["slug"])
        if page["chapter_id"] in chapters:
            folder = os.path.join(folder, chapters[page["chapter_id"]]["slug"])
        os.makedirs(folder, exist_ok=True)
        name, text = ((page["slug"] + ".md", page["markdown"]) if page["markdown"]
                      else (page["slug"] + ".html", page["html"]))
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            f.write(text)
        time.sleep(1 / 6)


if __name__ == "__main__":
    main()
