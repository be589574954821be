// The export driver: the command line, the run sequence (collect the three
// content maps, then export every page) and the page export itself, which
// writes each page into <exportdir>/<book slug>[/<chapter slug>]/<page slug>
// with ".md" (Markdown) or ".html" (everything else). Files are written by
// background threads while the main thread fetches the next page.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "api.h"
#include "content-map-funcs.h"

namespace folvane {

// The whole program: parses argv, runs, and returns the exit status (0 after a
// complete run or the usage text; 2 after a command-line error). Failures
// after parsing abort the process through Panic.
int Main(int argc, char** argv);

// The folder of a page below the export directory: the book's slug, then "/"
// and the chapter's slug when the page's chapter is known. An unknown book
// gives an empty slug.
std::string folderPath(const Page& page, const BookMap& books, const ChapterMap& chapters);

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
};

// Fetches and writes every page of `pages` in ascending id order, one progress
// line and one pause each, then waits for every write it started. At most
// kMaxWrites writes run at once; when all are busy the next page waits for
// one. A page whose fetch answers 404 with no page in it (deleted since the
// listing) gets a "Skipped page" line instead of a file. Aborts on the first
// failure, and on any other answer that is not the page asked for, and when
// tooManyDeleted; files written before it stay.
ExportResult exportPages(const FolvaneApi& api, const BookMap& books, const ChapterMap& chapters,
                         const PageMap& pages, std::string_view exportDir, const Pause& pause);

// Whether `deleted` pages found gone out of `listed` are more than a busy wiki
// explains (more than one, and more than 1% of the listed pages): rather a
// fault that answers 404 for every page.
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
