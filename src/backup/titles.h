// What a snapshot's tree does not say about its pages, kept beside it
// (DEST/snapshots/<name>.titles, never inside the tree, and apart from the
// manifest, which a night must read to link pages and so stays small): each
// page's name, priority and draft and template flags, and each book's and
// chapter's name and description (and a chapter's priority). It comes from
// the list answers the night fetched anyway; no content is kept. A night
// writes it once every page is in place, straight from its lists, just
// before the manifest; --changes and --history show the names.
// Reading refuses a damaged file as a whole. Nothing here ends the process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api.h"

namespace folvane::backup {

inline constexpr std::string_view kTitlesSuffix = ".titles";

struct BookTitle {
  int64_t Id = 0;
  std::string Name;
  std::string Description;
};

struct ChapterTitle {
  int64_t Id = 0;
  int64_t BookId = 0;
  std::string Name;
  std::string Description;
  int64_t Priority = 0;
};

struct PageTitle {
  int64_t Id = 0;
  int64_t BookId = 0;
  int64_t ChapterId = 0;
  std::string Name;
  int64_t Priority = 0;
  bool Draft = false;
  bool Template = false;
};

struct Titles {
  // Each ascending by id, each id once.
  std::vector<BookTitle> Books;
  std::vector<ChapterTitle> Chapters;
  std::vector<PageTitle> Pages;
};

// The file's text, and back. ParseTitles returns "" and fills `out`, or the
// message naming the first line refused; `out` is then left empty.
std::string TitlesText(const Titles& titles);
std::string ParseTitles(std::string_view text, Titles& out);

// Writes `titles` to `path` compressed (gzip), in one rename flushed to the
// disk. When the file at `same` (the titles of the snapshot built on) holds
// the very bytes it would write, `path` becomes a second name of that file
// instead: a wiki's names seldom change, and a copy beside every snapshot
// kept would cost the destination as much again each. Both names are only
// ever replaced or removed, never written in place.
std::string WriteTitles(const std::string& path, const Titles& titles,
                        const std::string& same = "");
// The same for the titles of the records listed, as a night writes them,
// straight from its lists: of the text only its compressed bytes are ever
// held whole. A record with no id (a null element of a list) names nothing.
std::string WriteTitles(const std::string& path, const BookMap& books, const ChapterMap& chapters,
                        const PageList& pages, const std::string& same = "");

// Reads the file at `path`, compressed or plain (as earlier versions wrote
// it). A missing file gives "" with `found` false.
std::string ReadTitles(const std::string& path, Titles& out, bool& found);

// The page's title, or nullptr when `titles` has none for `id`.
const PageTitle* FindPageTitle(const Titles& titles, int64_t id);

}  // namespace folvane::backup
