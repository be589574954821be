"""A small sample wiki for the demo, served on 127.0.0.1 by the test harness's server.

Run as a program it binds a free port, prints its base URL as the first line of standard
output and serves until it is sent SIGTERM or SIGINT, or until the process that started it
goes away (so that a demo killed without a chance to clean up leaves no server behind).

The sample has what a newcomer should see in an export: books with pages inside and outside
chapters, Markdown and HTML pages, names and content beyond ASCII, an empty page, and more
than 200 chapters, so that the chapter list is fetched in two batches.
"""

import os
import signal
import sys
import time

from harness import Server, Wiki, book, chapter, page

TOKEN_ID = "demo-token-id"
TOKEN_SECRET = "demo-token-secret"

# Releases with one chapter each; only the newest few have pages, as in a wiki that has
# been in use for years.
RELEASES = 205
RELEASES_WITH_PAGES = 5


def markdown_page(id, book_id, slug, name, markdown, chapter_id=0):
    # A real wiki renders Markdown pages to HTML as well; the export keeps the Markdown.
    html = "".join("<p>%s</p>" % line for line in markdown.splitlines() if line)
    return page(id, book_id, slug, chapter_id=chapter_id, name=name, markdown=markdown, html=html)


def html_page(id, book_id, slug, name, html, chapter_id=0):
    return page(id, book_id, slug, chapter_id=chapter_id, name=name, html=html)


def sample():
    """The books, chapters and pages of the sample, as three lists of records."""
    books = [
        book(1, "team-handbook", name="Team Handbook", description="How we work"),
        book(2, "küche-und-rezepte", name="Küche & Rezepte", description="Rezepte aus dem Team"),
        book(3, "日本語ノート", name="日本語ノート", description="Notes in Japanese"),
        book(4, "release-notes", name="Release Notes", description="One chapter per release"),
    ]
    chapters = [
        chapter(11, 1, "onboarding", name="Onboarding", priority=1),
        chapter(12, 1, "tools", name="Tools", priority=2),
        chapter(21, 2, "süßspeisen", name="Süßspeisen", priority=1),
    ]
    pages = [
        markdown_page(101, 1, "welcome", "Welcome",
                      "# Welcome\n\nThis handbook is the team's shared memory.\n"),
        html_page(102, 1, "glossary", "Glossary",
                  "<h1>Glossary</h1><dl><dt>Wiki</dt><dd>This place.</dd></dl>"),
        markdown_page(103, 1, "first-day", "Your first day",
                      "# Your first day\n\n1. Get a laptop\n2. Meet the team\n", chapter_id=11),
        html_page(104, 1, "accounts", "Accounts",
                  "<h1>Accounts</h1><p>Ask for mail, chat and wiki accounts.</p>", chapter_id=11),
        markdown_page(105, 1, "editor-setup", "Editor setup",
                      "# Editor setup\n\n```\nindent = 2\n```\n", chapter_id=12),
        html_page(106, 1, "vpn", "VPN", "<h1>VPN</h1><p>Use the client from the portal.</p>",
                  chapter_id=12),
        html_page(107, 1, "drafts", "Drafts (empty page)", ""),
        markdown_page(201, 2, "einkaufsliste", "Einkaufsliste",
                      "# Einkaufsliste\n\n- Äpfel\n- Öl\n- Süßrahmbutter\n"),
        markdown_page(202, 2, "crème-brûlée", "Crème brûlée",
                      "# Crème brûlée\n\nSahne, Eigelb, Zucker – und Geduld.\n", chapter_id=21),
        html_page(203, 2, "kaiserschmarrn", "Kaiserschmarrn",
                  "<h1>Kaiserschmarrn</h1><p>Für 4 Personen, 25 Minuten.</p>", chapter_id=21),
        markdown_page(301, 3, "挨拶", "挨拶",
                      "# 挨拶\n\nこんにちは、世界！ 😀\n"),
        html_page(302, 3, "単語", "単語", "<h1>単語</h1><ul><li>本 – book</li><li>章 – chapter</li></ul>"),
        html_page(401, 4, "how-we-release", "How we release",
                  "<h1>How we release</h1><p>Every second Tuesday.</p>"),
    ]
    for n in range(1, RELEASES + 1):
        cid = 1000 + n
        chapters.append(chapter(cid, 4, "release-%d" % n, name="Release %d" % n, priority=n))
        if n > RELEASES - RELEASES_WITH_PAGES:
            pages.append(markdown_page(2000 + n, 4, "changes", "Changes in release %d" % n,
                                       "# Changes in release %d\n\n- Faster search\n- Fixes\n" % n,
                                       chapter_id=cid))
    return books, chapters, pages


def main():
    books, chapters, pages = sample()
    server = Server(Wiki(books=books, chapters=chapters, pages=pages,
                         token=(TOKEN_ID, TOKEN_SECRET)))
    print(server.url, flush=True)

    def stop(signum, frame):
        server.close()
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.5)
    server.close()


if __name__ == "__main__":
    main()
