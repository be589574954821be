"""Seeded random histories of a Folvane wiki, for nights compared with full exports.

A `History` holds a wiki's books, chapters and pages and changes them, a few changes a night,
the way a wiki and its API allow: pages edited (a new `updated_at`, mostly a new
`revision_count`), renamed, given another's slug, moved within a book or to another book,
emptied or turned between Markdown and HTML; chapters and books renamed, chapters moved to
another book with their pages, anything deleted with what it holds and added again, ids
taken again after a deletion, ids up to 2^63 - 1; the same instant written in another form
(another offset, a comma, more than nine digits of fraction, a one-digit hour); lists that
grow past one batch of 200 and shrink again; a page moved or deleted while a night runs
(its list record then differs from its own answer, or its answer is 404); records a server
sends without a time; and now and then a slug that a wiki's editor would not make ("..",
separators, an empty one), which the export may abort on. `wiki()` gives the state as a
harness.Wiki; `step()` makes the next night's changes and returns what it did, as text.

Changes made behind an unchanged list record (`silent`) are made only when the caller says
the coming night fetches every page, as no list can show them to another night; they stay
in `silent` until the caller says such a night was promoted (`promoted`).
"""

import collections
import datetime
import random

import harness

BATCH = 200
EPOCH = datetime.datetime(1970, 1, 1)
START_NS = int((datetime.datetime(2024, 1, 1) - EPOCH).total_seconds()) * 10**9
BIG = 2**62

SLUGS = ["intro", "setup", "notes", "faq", "todo", "install", "a", "b", "über-uns", "日本語",
         "v1.2", "two words", "UPPER", "-x-"]
ODD_PAGE_SLUGS = ["sub/x", "./w", "sub/../w", "..", ".", "", "a//b", "x/", "../up", "x\u202ey"]
ODD_FOLDER_SLUGS = ["..", "", ".", "a/b", "../..", "sub", "./c"]
WORDS = ["wiki", "page", "Über", "日本語", "ça", "😀", "make", "<b>bold</b>", "&amp;", "\\",
         "\"quoted\"", "\t", "line\r\n", "\u202e", "\x00"]
OFFSETS = [0, 0, 0, 60, -300, 330, -480, 840, -720, 345]


class Form:
    """How one instant is written: the offset (minutes), "Z" or "+00:00" at offset 0, the
    fraction (none when zero, trimmed, nine digits, or nine and digits that do not count),
    "." or ",", and a one-digit hour where the hour allows."""

    def __init__(self, rng=None):
        if rng is None:
            self.offset, self.zulu, self.fraction, self.comma, self.short = 0, True, "trim", False, False
            return
        self.offset = rng.choice(OFFSETS)
        self.zulu = rng.random() < 0.7
        self.fraction = rng.choice(["trim", "trim", "nine", "extra"])
        self.comma = rng.random() < 0.15
        self.short = rng.random() < 0.15

    def text(self, ns):
        secs, rem = divmod(ns, 10**9)
        t = EPOCH + datetime.timedelta(seconds=secs + self.offset * 60)
        hour = "%d" % t.hour if self.short and t.hour < 10 else "%02d" % t.hour
        out = "%04d-%02d-%02dT%s:%02d:%02d" % (t.year, t.month, t.day, hour, t.minute, t.second)
        digits = {"trim": ("%09d" % rem).rstrip("0"), "nine": "%09d" % rem,
                  "extra": "%09d" % rem + "37"}[self.fraction]
        if digits:
            out += ("," if self.comma else ".") + digits
        if self.offset == 0 and self.zulu:
            return out + "Z"
        sign = "-" if self.offset < 0 else "+"
        return out + "%s%02d:%02d" % (sign, abs(self.offset) // 60, abs(self.offset) % 60)


class Page:
    def __init__(self, id, book_id, chapter_id, slug, name, markdown, html, updated):
        self.id, self.book_id, self.chapter_id, self.slug = id, book_id, chapter_id, slug
        self.name, self.markdown, self.html = name, markdown, html
        self.updated, self.form, self.revisions = updated, Form(), 1
        self.no_time = False

    def record(self):
        r = harness.page(self.id, self.book_id, self.slug, chapter_id=self.chapter_id,
                         html=self.html, markdown=self.markdown, name=self.name,
                         updated_at=self.form.text(self.updated), revision_count=self.revisions)
        if self.no_time:
            r["updated_at"] = None
            del r["revision_count"]
        return r

    def copy(self):
        p = Page(self.id, self.book_id, self.chapter_id, self.slug, self.name, self.markdown,
                 self.html, self.updated)
        p.form, p.revisions, p.no_time = self.form, self.revisions, self.no_time
        return p


class History:
    def __init__(self, seed, pages=8, books=3, chapters=4, big=False):
        self.rng = random.Random(seed)
        self.clock = START_NS
        self.used = {"book": set(), "chapter": set(), "page": set()}
        self.gone = {"book": set(), "chapter": set(), "page": set()}
        self.next_id = {"book": 1, "chapter": 1, "page": 1}
        self.books = {}     # id -> slug
        self.chapters = {}  # id -> [book id, slug]
        self.pages = {}     # id -> Page
        self.padding = 0    # empty books and chapters that carry the lists past a batch
        self.listed = {}    # id -> Page: this night's list record, where the page moved meanwhile
        self.deleted_meanwhile = set()
        self.silent = set()  # pages changed behind their list record since the last full night
        self.made = collections.Counter()  # changes made, by kind
        self.recorded = set()  # pages whose list record changed since the last night promoted
        # With `big`, a page list of more than one batch, for runs by hand (each export
        # then takes more than half a minute of pauses), with fewer odd slugs, which would
        # make most of its nights ones the export aborts on, and few colliding ones.
        self.max_pages = BATCH + 40 if big else pages * 2
        self.odd_share = 0.002 if big else 0.03
        self.big = big
        for _ in range(books):
            self.add_book()
        for _ in range(chapters):
            self.add_chapter()
        for _ in range(BATCH + 5 if big else pages):
            self.add_page()

    # ---- the state as the server gives it --------------------------------------------

    def wiki(self):
        books = [harness.book(id, slug) for id, slug in self.books.items()]
        chapters = [harness.chapter(id, b, slug) for id, (b, slug) in self.chapters.items()]
        for n in range(self.padding):
            books.append(harness.book(BIG + 500000 + n, "empty-%d" % n))
            chapters.append(harness.chapter(BIG + 500000 + n, BIG + 500000 + n, "empty"))
        listed = [(self.listed.get(id) or p).record() for id, p in self.pages.items()]
        for records in (books, chapters, listed):
            self.rng.shuffle(records)  # a map has no order
        w = harness.Wiki(books=books, chapters=chapters, pages=listed)
        for id in self.listed:
            w.page_answers[id] = harness.json_answer(self.pages[id].record())
        for id in self.deleted_meanwhile:
            w.page_answers[id] = harness.json_answer(
                {"error": {"code": 404, "message": "Page not found"}}, status=404)
        return w

    # ---- one night's changes ----------------------------------------------------------

    def step(self, full=False):
        """Settles what happened during the last night, then makes this night's changes."""
        self.clock += 86400 * 10**9 + self.rng.randrange(10**12)
        for id in sorted(self.deleted_meanwhile):
            self.delete_page(id)
        self.listed, self.deleted_meanwhile = {}, set()
        ops = [(op, w) for op, w in self.OPS if full or op is not History.silent_change]
        chosen = self.rng.choices([o for o, _ in ops], [w for _, w in ops],
                                  k=self.rng.choice([1, 1, 2, 2, 3, 4]))
        if full and self.rng.random() < 0.5:
            chosen.append(History.silent_change)
        done = []
        for op in chosen:
            what = op(self)
            if what:
                done.append(what)
                self.made[op.__name__] += 1
        return done

    def promoted(self, full):
        """A night was promoted (`full`: one that fetched every page, so that nothing is
        behind a record now)."""
        self.recorded = set()
        if full:
            self.silent = set()

    def files(self):
        """{page id: (where its file goes, its name, its bytes)} as the pages' own answers
        place them, for the pages a night can fetch; the place is the slugs joined as
        written, which tells pages apart that may share a file."""
        out = {}
        for id, p in self.pages.items():
            if id in self.deleted_meanwhile:
                continue
            folder = [self.books.get(p.book_id, "")]
            if p.chapter_id in self.chapters:
                folder.append(self.chapters[p.chapter_id][1])
            name, content = (p.slug + ".md", p.markdown) if p.markdown else (p.slug + ".html", p.html)
            out[id] = ("/".join(folder + [name]), name, content.encode("utf-8"))
        return out

    def linkable(self, id):
        """Whether a night could link page `id`: its record has a time, and its slugs and
        its folders' are in clean form (a page at "./c/x" or "sub/x" is fetched)."""
        p = self.pages[id]
        slugs = [p.slug, self.books.get(p.book_id, "x")]
        if p.chapter_id in self.chapters:
            slugs.append(self.chapters[p.chapter_id][1])
        return not p.no_time and all(s and s not in (".", "..") and "/" not in s for s in slugs)

    def now(self):
        self.clock += self.rng.choice([10**9, 10**9 * self.rng.randrange(1, 3600),
                                       self.rng.randrange(1, 10**12)])
        return self.clock

    def new_id(self, kind):
        roll = self.rng.random()
        if roll < 0.15 and self.gone[kind]:
            id = self.rng.choice(sorted(self.gone[kind]))  # an id taken again
        elif roll < 0.25:
            id = self.rng.choice([BIG + self.rng.randrange(1000), 2**63 - 1 - self.rng.randrange(3)])
        else:
            id = self.next_id[kind]
            self.next_id[kind] += self.rng.randrange(1, 4)
        if id in self.used[kind] and id not in self.gone[kind]:
            id = self.next_id[kind]
            self.next_id[kind] += 1
        self.used[kind].add(id)
        self.gone[kind].discard(id)
        return id

    def content(self):
        words = [self.rng.choice(WORDS) for _ in range(self.rng.randrange(1, 12))]
        return " ".join(words)

    def new_content(self):
        """(markdown, html): mostly Markdown, some HTML only (its Markdown empty or null), a
        few empty pages."""
        roll = self.rng.random()
        text = self.content()
        if roll < 0.55:
            return "# " + text, "<h1>%s</h1>" % text
        if roll < 0.9:
            return self.rng.choice(["", None]), "<p>%s</p>" % text
        return "", ""

    def slug(self, odd=ODD_PAGE_SLUGS):
        if self.rng.random() < self.odd_share:
            return self.rng.choice(odd)
        if self.big and self.rng.random() < 0.95 and odd is ODD_PAGE_SLUGS:
            return "page-%d" % self.rng.randrange(10000)  # few collisions among many pages
        return self.rng.choice(SLUGS)

    def pick_page(self):
        ids = [id for id in self.pages if id not in self.listed and id not in self.deleted_meanwhile]
        return self.pages[self.rng.choice(sorted(ids))] if ids else None

    def place(self, page, book_id=None):
        """Puts `page` in a book (its own, or `book_id`), at the book's root or in one of its
        chapters."""
        if book_id is None:
            book_id = self.rng.choice(sorted(self.books)) if self.books else 0
        page.book_id = book_id
        inside = [id for id, (b, _) in self.chapters.items() if b == book_id]
        page.chapter_id = self.rng.choice(sorted(inside)) if inside and self.rng.random() < 0.6 else 0

    def touched(self, page, revision=True):
        page.updated = self.now()
        if revision:
            page.revisions += 1
        self.silent.discard(page.id)
        self.recorded.add(page.id)

    # Each operation returns what it did, or None when it did nothing.

    def edit(self):
        p = self.pick_page()
        if not p:
            return None
        p.markdown, p.html = self.new_content()
        self.touched(p, self.rng.random() < 0.8)
        return "edit %d" % p.id

    def empty_markdown(self):
        p = self.pick_page()
        if not p or not p.markdown:
            return None
        # The editor switched to HTML: what was the Markdown stays as the HTML.
        p.markdown, p.html = "", p.markdown
        self.touched(p)
        return "empty the markdown of %d" % p.id

    def rename_page(self):
        p = self.pick_page()
        if not p:
            return None
        p.slug = self.slug()
        self.touched(p, False)
        return "rename %d to %r" % (p.id, p.slug)

    def pick_two_pages(self):
        """Two pages, neither of them listed otherwise tonight, or None."""
        if len(self.pages) < 2:
            return None
        a, b = self.rng.sample(sorted(self.pages), 2)
        if a in self.listed or b in self.listed:
            return None
        return self.pages[a], self.pages[b]

    def swap_slugs(self):
        pair = self.pick_two_pages()
        if not pair:
            return None
        pa, pb = pair
        pa.slug, pb.slug = pb.slug, pa.slug
        if self.rng.random() < 0.5:
            pa.book_id, pa.chapter_id, pb.book_id, pb.chapter_id = \
                pb.book_id, pb.chapter_id, pa.book_id, pa.chapter_id
        self.touched(pa, False)
        self.touched(pb, False)
        return "swap the slugs of %d and %d" % (pa.id, pb.id)

    def swap_contents(self):
        pair = self.pick_two_pages()
        if not pair:
            return None
        pa, pb = pair
        pa.markdown, pa.html, pb.markdown, pb.html = pb.markdown, pb.html, pa.markdown, pa.html
        self.touched(pa)
        self.touched(pb)
        return "swap the contents of %d and %d" % (pa.id, pb.id)

    def move_page(self):
        p = self.pick_page()
        if not p:
            return None
        self.place(p, p.book_id if self.rng.random() < 0.4 else None)
        self.touched(p, False)
        return "move %d to book %d chapter %d" % (p.id, p.book_id, p.chapter_id)

    def rename_chapter(self):
        if not self.chapters:
            return None
        id = self.rng.choice(sorted(self.chapters))
        self.chapters[id][1] = self.slug(ODD_FOLDER_SLUGS)
        return "rename chapter %d to %r" % (id, self.chapters[id][1])

    def rename_book(self):
        if not self.books:
            return None
        id = self.rng.choice(sorted(self.books))
        self.books[id] = self.slug(ODD_FOLDER_SLUGS)
        return "rename book %d to %r" % (id, self.books[id])

    def move_chapter(self):
        if not self.chapters or not self.books:
            return None
        id = self.rng.choice(sorted(self.chapters))
        to = self.rng.choice(sorted(self.books))
        self.chapters[id][0] = to
        # Its pages go with it; their own records keep their times.
        for p in self.pages.values():
            if p.chapter_id == id and p.id not in self.listed:
                p.book_id = to
                self.recorded.add(p.id)
        return "move chapter %d to book %d" % (id, to)

    def delete_page(self, id=None):
        if id is None:
            p = self.pick_page()
            if len(self.pages) <= 2 or not p:
                return None
            id = p.id
        del self.pages[id]
        self.listed.pop(id, None)
        self.deleted_meanwhile.discard(id)
        self.silent.discard(id)
        self.gone["page"].add(id)
        return "delete page %d" % id

    def delete_chapter(self):
        if not self.chapters:
            return None
        id = self.rng.choice(sorted(self.chapters))
        inside = [p for p, page in self.pages.items() if page.chapter_id == id]
        if len(self.pages) - len(inside) < 2 or any(p in self.listed for p in inside):
            return None
        for p in inside:
            self.delete_page(p)
        del self.chapters[id]
        self.gone["chapter"].add(id)
        return "delete chapter %d with pages %s" % (id, inside)

    def delete_book(self):
        if len(self.books) < 2:
            return None
        id = self.rng.choice(sorted(self.books))
        inside = [p for p, page in self.pages.items() if page.book_id == id]
        if len(self.pages) - len(inside) < 2 or any(p in self.listed for p in inside):
            return None
        for p in inside:
            self.delete_page(p)
        for c in [c for c, (b, _) in self.chapters.items() if b == id]:
            del self.chapters[c]
            self.gone["chapter"].add(c)
        del self.books[id]
        self.gone["book"].add(id)
        return "delete book %d with pages %s" % (id, inside)

    def add_page(self):
        if len(self.pages) >= self.max_pages:
            return None
        id = self.new_id("page")
        markdown, html = self.new_content()
        p = Page(id, 0, 0, self.slug(), self.rng.choice(["Page %d" % id, "Seite über %d" % id]),
                 markdown, html, self.now())
        self.place(p)
        self.pages[id] = p
        return "add page %d in book %d chapter %d as %r" % (id, p.book_id, p.chapter_id, p.slug)

    def add_chapter(self):
        if not self.books:
            return None
        id = self.new_id("chapter")
        self.chapters[id] = [self.rng.choice(sorted(self.books)), self.slug(ODD_FOLDER_SLUGS)]
        return "add chapter %d in book %d as %r" % (id, *self.chapters[id])

    def add_book(self):
        id = self.new_id("book")
        self.books[id] = self.slug(ODD_FOLDER_SLUGS)
        return "add book %d as %r" % (id, self.books[id])

    def respell_time(self):
        p = self.pick_page()
        if not p:
            return None
        p.form = Form(self.rng)
        self.recorded.add(p.id)
        return "write the time of %d as %s" % (p.id, p.form.text(p.updated))

    def move_meanwhile(self):
        """The page is edited, listed, and then moved (or renamed or edited again) before its
        fetch. (Had its list record not changed, no night but one that fetches every page
        could know of it.)"""
        p = self.pick_page()
        if not p:
            return None
        self.touched(p)
        self.listed[p.id] = p.copy()
        roll = self.rng.random()
        if roll < 0.5:
            self.place(p)
        elif roll < 0.75:
            p.slug = self.slug()
        else:
            p.markdown, p.html = self.new_content()
        self.touched(p, roll >= 0.75)
        return "change %d while the night runs (book %d chapter %d %r)" % (
            p.id, p.book_id, p.chapter_id, p.slug)

    def delete_meanwhile(self):
        """The page is edited, listed, and deleted before its fetch. (Had its list record not
        changed, a night that does not fetch it could not know.)"""
        p = self.pick_page()
        # Only one page of a small wiki: more is a broken wiki, which the export aborts on.
        if not p or len(self.pages) < 4 or self.deleted_meanwhile:
            return None
        self.touched(p)
        self.deleted_meanwhile.add(p.id)
        return "delete %d while the night runs" % p.id

    def drop_time(self):
        p = self.pick_page()
        if not p:
            return None
        p.no_time = not p.no_time
        self.recorded.add(p.id)
        if not p.no_time:
            self.touched(p)
        return "list %d %s a time" % (p.id, "without" if p.no_time else "with")

    def grow_lists(self):
        if self.padding:
            return None
        self.padding = BATCH + self.rng.randrange(-1, 3) - len(self.books)
        return "books and chapters past one batch (%d empty ones)" % self.padding

    def shrink_lists(self):
        if not self.padding:
            return None
        self.padding = 0
        return "the empty books and chapters deleted"

    def silent_change(self):
        ids = [id for id in self.pages if id not in self.recorded and id not in self.listed
               and id not in self.deleted_meanwhile]
        if not ids:
            return None
        p = self.pages[self.rng.choice(sorted(ids))]
        roll = self.rng.random()
        if roll < 0.4 and p.markdown:
            p.markdown, p.html = "", p.markdown  # Markdown emptied, its bytes now the HTML's
        elif roll < 0.7:
            p.html = p.html + " again"  # HTML rendered again, as after a server upgrade
        else:
            p.markdown, p.html = self.new_content()
        self.silent.add(p.id)
        return "change %d behind its list record" % p.id

    OPS = [(edit, 30), (empty_markdown, 5), (rename_page, 8), (swap_slugs, 4), (swap_contents, 3),
           (move_page, 8), (rename_chapter, 4), (rename_book, 3), (move_chapter, 3),
           (delete_page, 6), (delete_chapter, 2), (delete_book, 1), (add_page, 10),
           (add_chapter, 3), (add_book, 2), (respell_time, 5), (move_meanwhile, 3),
           (delete_meanwhile, 2), (drop_time, 2), (grow_lists, 1), (shrink_lists, 2),
           (silent_change, 6)]
