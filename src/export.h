// The export driver: the command line, the run sequence (collect the three
// content maps, then export every page) and the page export itself, which
// writes each page into <exportdir>/<book slug>[/<chapter slug>]/<page slug>
// with ".md" (Markdown) or ".html" (everything else). Files are written by
// background threads while the main thread fetches the next page.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api.h"
#include "content-map-funcs.h"

namespace folvane {

// The pause after each page's request.
inline constexpr std::chrono::nanoseconds kPagePause{166666666};

// The whole program: parses argv, runs, and returns the exit status (0 after a
// complete run or the usage text; 2 after a command-line error). Failures
// after parsing abort the process through Panic.
int Main(int argc, char** argv);

// A page file as a page write left it, for a caller that records what it
// wrote. Valid only during the call it is given to.
struct WrittenPage {
  const ListedPage& Listed;  // the page's record in the page list
  // The page as fetched: its id, book, chapter, slug, "updated_at" and
  // "revision_count" (no content). Its book and chapter placed the file (a
  // page moved since the listing goes where its own answer says), and its
  // time and revision are those of the content written.
  const Page& Fetched;
  std::string_view Path;     // below the export directory, "/"-separated
  std::string_view Content;  // what the file holds
  int64_t MtimeNs = 0;       // its modification time, ns since the epoch
  bool Kept = false;         // a copy KeepPage put in place, not one written
};

// Decides, once the three lists are collected and before any page is
// fetched, which listed pages to fetch: one flag a page, in the page list's
// order (a flag a bit: a whole wiki's fit in a few dozen KB). The others are
// neither fetched nor written and get no progress line.
using PagePlanner =
    std::function<std::vector<bool>(const BookMap&, const ChapterMap&, const PageList&)>;
// Puts the file of a listed page that PlanPages did not name in place, at
// that page's turn in id order (so that the folders it needs, or makes, are
// there exactly when a whole export's page would find or make them), on the
// export's main thread. Returns false when it could not: the page is then
// fetched at that turn.
using PageLinker = std::function<bool(const ListedPage& listed)>;
// Told of every page file written, on that page's writer thread once the file
// has its name: several calls may run at once.
using PageWrittenCallback = std::function<void(const WrittenPage&)>;
// Puts a copy of the same bytes kept elsewhere (a file an earlier export
// wrote) in place of a fetched page's file instead of writing it again, on
// that page's writer thread: given the page (its time not yet known), the
// folder and name of its file, and the write's slot, it links the copy under
// the slot's temporary name (LinkTempFile) and renames it to the page's name
// (RenameTempFile). Returns false when it did not: the content is then written.
using PageKeeper =
    std::function<bool(const WrittenPage& page, int dirFd, const std::string& name, int slot)>;
// Told once every page is in place, on the export's main thread, with the
// three lists just before they are freed: for a caller that records
// something of every listed record without keeping a copy of its own.
using ListsDone = std::function<void(const BookMap&, const ChapterMap&, const PageList&)>;

// What one export needs: the wiki's base URL, the token, and the folder the
// page tree goes into (resolved against the working directory at each page).
// The hooks serve an export that builds on an earlier one; left unset, every
// listed page is fetched and written and nobody is told. A page PlanPages
// does not name is left to LinkPage, or skipped when that is unset.
struct ExportSettings {
  std::string BaseUrl;
  std::string TokenId;
  std::string TokenSecret;
  std::string ExportDir;
  PagePlanner PlanPages;
  PageLinker LinkPage;
  PageWrittenCallback PageWritten;  // REQUIRES: safe to call from several threads at once
  PageKeeper KeepPage;              // REQUIRES: safe to call from several threads at once
  ListsDone Finished;
  // Each pause is counted from the arrival of the answer before it, not
  // begun once the work done with that answer is over (decoding it, placing
  // and handing over its page, the links made in between), so that this work
  // costs the run no time of its own; the wiki still sees the whole pause
  // between an answer and the next request. The nightly program's;
  // folvane-export begins each pause once the page's steps are done.
  bool PauseFromAnswer = false;
};

// What one export did: the sizes of the three lists, the "total" that the last
// list answer of each kind gave (more than the map holds when the server
// capped its batches; negative, kNoTotal for one absent or null, when it gave
// none that can be checked), and the bytes of content written.
struct ExportSummary {
  int64_t Books = 0;
  int64_t Chapters = 0;
  int64_t Pages = 0;
  int64_t BooksTotal = 0;
  int64_t ChaptersTotal = 0;
  int64_t PagesTotal = 0;
  uint64_t Bytes = 0;
  // Of the Pages listed: written, and skipped as deleted during the run.
  int64_t PagesWritten = 0;
  int64_t PagesSkipped = 0;
  // Every request sent: the list batches and the page fetches.
  int64_t Requests = 0;
};

// The start-up step of an export: makes an uncaught exception and a closed
// standard output harmless, leaves every signal that would end the process to
// a thread that first removes the temporary files of the writes in flight, and
// sets up libcurl.
// REQUIRES: called once, before any thread starts and before RunExport.
void StartExport();

// One whole export: the three collections with their progress lines, then
// every page (or those PlanPages names). Returns once every page is written;
// every failure aborts the process through Panic. Checks none of the settings.
// REQUIRES: StartExport has run.
ExportSummary RunExport(const ExportSettings& settings);

// What places a page's folder: its book and chapter, as its list record or
// its own answer gives them.
struct Placement {
  Placement(const Page& p) : BookId(p.BookId), ChapterId(p.ChapterId) {}
  Placement(const ListedPage& p) : BookId(p.BookId), ChapterId(p.ChapterId) {}
  int64_t BookId = 0;
  int64_t ChapterId = 0;
};

// Where the file `fileName` of page `page` (listed as `listed`, named in
// messages) goes below `exportDir`, as the page export puts it: its folder is
// made if missing and opened as OpenPageFolder does. Aborts, naming the
// page, when the path holds a NUL byte or lies outside the export directory,
// and as OpenPageFolder does.
struct PagePlace {
  int DirFd = -1;        // the file's folder (O_PATH); the caller closes it
  std::string Path;      // absolute and clean
  std::string Name;      // the file's name in that folder
  std::string Relative;  // below the export directory
  std::string Root;      // the export directory, absolute and clean
  std::string Folder;    // the page's folder, made even when its slug puts the file elsewhere
};
PagePlace OpenPagePlace(const ListedPage& listed, Placement page, const BookMap& books,
                        const ChapterMap& chapters, const std::string& fileName,
                        std::string_view exportDir);

// OpenPagePlace's paths and their checks, opening and making nothing: DirFd
// stays -1. For a caller that keeps folders open across pages; it must open
// them as OpenPagePlace does (OpenPageFolder of Folder, then OpenFileFolder
// of Path when the file lies in another folder).
PagePlace PagePlacePaths(const ListedPage& listed, Placement page, const BookMap& books,
                         const ChapterMap& chapters, const std::string& fileName,
                         std::string_view exportDir);

// Whether the file `fileName` of `page` would pass OpenPagePlace's checks of
// its path (no NUL byte, below the export directory), which touch no file.
bool PagePathIsValid(Placement page, const BookMap& books, const ChapterMap& chapters,
                     const std::string& fileName, std::string_view exportDir);

// The folder of a page below the export directory: the book's slug, then "/"
// and the chapter's slug when the page's chapter is known. An unknown book
// gives an empty slug.
std::string folderPath(Placement page, const BookMap& books, const ChapterMap& chapters);

// Where a page goes and what it holds: ".md" with the Markdown when there is
// any, otherwise ".html" with the HTML (possibly empty).
struct PageFile {
  std::string FileName;
  std::string Content;
};
PageFile pageFile(Page&& page);

// What the page export did: pages written, and pages skipped because the wiki
// no longer had them.
struct ExportResult {
  size_t Written = 0;
  size_t Deleted = 0;
  uint64_t Bytes = 0;  // of the pages written
};

// What the page export is told besides the pages: each may be null.
struct PageHooks {
  const PageWrittenCallback* Written = nullptr;  // as ExportSettings::PageWritten
  const std::vector<bool>* Fetch = nullptr;      // as PlanPages returns it; null: every page
  const PageLinker* Link = nullptr;              // for the others, as ExportSettings::LinkPage
  const PageKeeper* Keep = nullptr;              // as ExportSettings::KeepPage
};

// Fetches and writes every page of `pages` (or those `hooks.Fetch` names,
// each other one going to `hooks.Link` at its turn) in ascending id order,
// one progress line and one pause each, then waits for every write it
// started, and says how many pages it wrote, with how many bytes of content.
// At most kMaxWrites writes run at once; when all are busy the next page
// waits for one. A page whose fetch answers 404 with no page in it (deleted
// since the listing) gets a "Skipped page" line instead of a file, and is
// counted against every page of `pages`. Aborts on the first failure, and on
// any other answer that is not the page asked for, and when tooManyDeleted;
// files written before it stay.
ExportResult exportPages(const FolvaneApi& api, const BookMap& books, const ChapterMap& chapters,
                         const PageList& pages, std::string_view exportDir, const Pause& pause,
                         const PageHooks& hooks = {});

// Whether `deleted` pages found gone out of `listed` are more than a busy wiki
// explains (more than one and more than 1% of the listed pages, or every
// listed page, be it one): rather a fault that answers 404 for every page.
bool tooManyDeleted(size_t deleted, size_t listed);

// Replaces the page file `path`, which lies in the folder `dirFd` (a checked
// descriptor from OpenPageFolder), with a file that holds exactly `content`:
// writes a temporary file in that folder, flushes it to the disk and renames
// it over the page's name, so that `path` holds either its old or its new
// content, never a part. Whatever is at `path` (a file, a symbolic link, a
// FIFO) is replaced, not written through. The new copy has the permission
// bits of the file it replaces, or 0644 less the umask. Aborts the process on
// failure, removing the temporary file first.
// REQUIRES: `slot` was acquired with AcquireWriteSlot and holds no file.
void writeOutPageContent(int dirFd, const std::string& path, const std::string& content, int slot);

}  // namespace folvane
