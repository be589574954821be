#include "export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "console.h"
#include "flags.h"
#include "folders.h"
#include "http.h"
#include "inflight-writes.h"
#include "panic.h"
#include "paths.h"
#include "process.h"
#include "quote.h"
#include "url.h"

namespace folvane {
namespace {

const std::vector<FlagDef>& flagDefs() {
  static const std::vector<FlagDef> defs = {
      {"baseurl", "", "The base URL of your Folvane instance"},
      {"tokenid", "", "Your Folvane API Token ID"},
      {"tokensecret", "", "Your Folvane API Token Secret"},
      {"exportdir", "./page-export", "The directory to store exported data"},
  };
  return defs;
}

void writeStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// The page's id and list name, for messages; the name is quoted, since a
// newline or an escape sequence in it could forge lines or drive the terminal.
// With `api`, a credential that the name repeats is hidden.
std::string describe(const ListedPage& listed, const FolvaneApi* api = nullptr) {
  return "page " + std::to_string(listed.Id) + " " +
         Quote(api ? HideCredentials(*api, std::string(listed.Name())) : listed.Name());
}

// A page's write, handed to the writer thread of its slot.
struct WriteJob {
  int DirFd = -1;
  std::string Path;
  std::string Content;
  // For the caller that is told of each file written (none when null).
  const PageWrittenCallback* Written = nullptr;
  const PageKeeper* Keep = nullptr;  // may put a copy in place of the write
  const ListedPage* Listed = nullptr;
  Page Fetched;  // its record as fetched, without the content
  std::string Relative;
};

// Tells `job.Written` of the file just given its name (`name` in its folder;
// `kept`: a copy that `job.Keep` put there). Its modification time is read
// now: the rename that gave the file its name does not change it.
void tellWritten(const WriteJob& job, const std::string& name, bool kept) {
  struct stat st;
  if (::fstatat(job.DirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    Panic(FailureText("stat", job.Path, errno));
  }
  int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  (*job.Written)(WrittenPage{*job.Listed, job.Fetched, job.Relative, job.Content, mtime, kept});
}

// The writer thread of one write slot, started at the slot's first write and
// kept for the rest of the run, so that a page costs the main thread a wake-up
// rather than a new thread. Only the holder of the slot hands it a job: the
// thread has taken the previous one before it released the slot.
struct Writer {
  std::mutex Lock;
  std::condition_variable Posted;
  std::optional<WriteJob> Job;  // guarded by Lock
  bool Started = false;         // main thread only
};

// Never destroyed: the writer threads wait for work until the process exits.
Writer* writers() {
  static Writer* const all = new Writer[kMaxWrites];
  return all;
}

// The path of the last write handed to each slot. Main thread only.
std::string* postedPaths() {
  static std::string* const all = new std::string[kMaxWrites];
  return all;
}

// Waits for the writes in flight to `path`: two pages whose slugs collide
// write one file, and the later page's must be the one left, however the
// writer threads are scheduled.
void waitForWritesTo(const std::string& path) {
  for (int slot = 0; slot < kMaxWrites; ++slot) {
    if (postedPaths()[slot] == path) WaitForWriteSlot(slot);
  }
}

[[noreturn]] void serveSlot(int slot) {
  Writer& w = writers()[slot];
  for (;;) {
    WriteJob job;
    {
      std::unique_lock lock(w.Lock);
      w.Posted.wait(lock, [&w] { return w.Job.has_value(); });
      job = std::move(*w.Job);
      w.Job.reset();
    }
    const std::string name = job.Path.substr(job.Path.rfind('/') + 1);
    const bool kept = job.Keep != nullptr &&
                      (*job.Keep)(WrittenPage{*job.Listed, job.Fetched, job.Relative, job.Content},
                                  job.DirFd, name, slot);
    if (!kept) writeOutPageContent(job.DirFd, job.Path, job.Content, slot);
    if (job.Written != nullptr) tellWritten(job, name, kept);
    ::close(job.DirFd);
    // Free the page before reporting done: the process may exit right after.
    std::string().swap(job.Content);
    ReleaseWriteSlot(slot);
  }
}

// Starts the write of `job`, which then owns its folder's descriptor.
void startWrite(const ListedPage& listed, WriteJob job) {
  waitForWritesTo(job.Path);
  int slot = AcquireWriteSlot();
  postedPaths()[slot] = job.Path;
  Writer& w = writers()[slot];
  if (!w.Started) {
    try {
      std::thread([slot] { serveSlot(slot); }).detach();
    } catch (const std::system_error& e) {
      ReleaseWriteSlot(slot);
      Panic(describe(listed) + ": its write could not be started: " + e.code().message());
    }
    w.Started = true;
  }
  {
    std::lock_guard lock(w.Lock);
    w.Job = std::move(job);
  }
  // Outside the lock: a writer woken while it is held would only block on it
  // and need waking a second time.
  w.Posted.notify_one();
}

// A page that replaces an earlier copy keeps that copy's permission bits, as
// a file truncated and written again would (a page made private stays so);
// a new one keeps 0644 less the umask. Only a regular file of the user's own
// (or root's) passes its bits on: another user's file could hand over 0666.
void keepMode(int dirFd, const std::string& name, int fd, const std::string& path) {
  struct stat old;
  if (::fstatat(dirFd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISREG(old.st_mode) || !IsTrustedOwner(old.st_uid)) return;
  if (::fchmod(fd, old.st_mode & 0777) != 0) Panic(FailureText("write", path, errno));
}

// Every user of the machine can read the arguments (ps, /proc/PID/cmdline)
// for the whole run: wipes each token secret given, and the password of each
// base URL, in `args` (what `flags` was parsed from) now that they are copied.
void hideSecrets(char** args, const FlagResult& flags) {
  for (const FlagValueSpan& span : flags.Spans) {
    char* arg = args[span.Arg];
    if (span.Name == "tokensecret") WipeArgument(arg, span.Offset, span.Length);
    if (span.Name != "baseurl") continue;
    if (auto pw = url::PasswordSpan(std::string_view(arg + span.Offset, span.Length))) {
      WipeArgument(arg, span.Offset + pw->first, pw->second - pw->first);
    }
  }
}

}  // namespace

namespace {

// The export directory, and the folder and path of a page's file in it, all
// absolute and clean.
struct PagePaths {
  std::string Root;
  std::string Dir;
  std::string Path;
};

PagePaths pagePaths(Placement page, const BookMap& books, const ChapterMap& chapters,
                    const std::string& fileName, std::string_view exportDir) {
  // Resolved anew for every page: a working directory that has gone away
  // must stop the run, not be made again.
  PagePaths p;
  p.Root = AbsolutePath(exportDir);
  p.Dir = JoinPath(p.Root, folderPath(page, books, chapters));
  p.Path = JoinPath(p.Dir, fileName);
  return p;
}

bool staysInside(const PagePaths& p) {
  return IsSameOrBelow(p.Dir, p.Root) && IsBelow(p.Path, p.Root);
}

}  // namespace

bool PagePathIsValid(Placement page, const BookMap& books, const ChapterMap& chapters,
                     const std::string& fileName, std::string_view exportDir) {
  PagePaths p = pagePaths(page, books, chapters, fileName, exportDir);
  return p.Path.find('\0') == std::string::npos && staysInside(p);
}

PagePlace PagePlacePaths(const ListedPage& listed, Placement page, const BookMap& books,
                         const ChapterMap& chapters, const std::string& fileName,
                         std::string_view exportDir) {
  PagePaths p = pagePaths(page, books, chapters, fileName, exportDir);
  // The system would cut a name at a NUL byte and write somewhere else than
  // the path checked below.
  if (p.Path.find('\0') != std::string::npos) {
    Panic(describe(listed) + ": its path holds a NUL byte: " + Quote(p.Path));
  }
  if (!staysInside(p)) {
    Panic(describe(listed) + ": path " + Quote(p.Path) + " lies outside the export directory " +
          Quote(p.Root));
  }
  PagePlace place;
  place.Name = p.Path.substr(p.Path.rfind('/') + 1);
  place.Relative = p.Path.substr(p.Root.size() + (p.Root.back() == '/' ? 0 : 1));
  place.Path = std::move(p.Path);
  place.Root = std::move(p.Root);
  place.Folder = std::move(p.Dir);
  return place;
}

PagePlace OpenPagePlace(const ListedPage& listed, Placement page, const BookMap& books,
                        const ChapterMap& chapters, const std::string& fileName,
                        std::string_view exportDir) {
  PagePlace place = PagePlacePaths(listed, page, books, chapters, fileName, exportDir);
  place.DirFd = OpenPageFolder(place.Root, place.Folder);
  // A page slug with separators puts the file in another folder, which is
  // not made for it.
  if (JoinPath(place.Folder, place.Name) != place.Path) {
    ::close(place.DirFd);
    place.DirFd = OpenFileFolder(place.Root, place.Path);
  }
  return place;
}

std::string folderPath(Placement page, const BookMap& books, const ChapterMap& chapters) {
  std::string folder;
  if (auto book = books.find(page.BookId); book != books.end()) folder = book->second.Slug;
  if (auto chapter = chapters.find(page.ChapterId); chapter != chapters.end()) {
    folder.append("/").append(chapter->second.Slug);
  }
  return folder;
}

PageFile pageFile(Page&& page) {
  if (!page.Markdown.empty()) return {page.Slug + ".md", std::move(page.Markdown)};
  return {page.Slug + ".html", std::move(page.Html)};
}

void writeOutPageContent(int dirFd, const std::string& path, const std::string& content, int slot) {
  // Filled under a name of its own and renamed over the page's name once
  // complete: a failure or a signal leaves the previous copy, never a part.
  // Written through the folder's descriptor, a page could get a path longer
  // than any path the user can open it by (PATH_MAX counts the NUL).
  if (path.size() >= PATH_MAX) Panic(FailureText("write", path, ENAMETOOLONG));
  const std::string name = path.substr(path.rfind('/') + 1);
  std::string tmp;
  int fd = CreateTempFile(slot, dirFd, tmp);
  if (fd < 0) Panic(FailureText("write", path, errno));
  std::string_view rest = content;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Panic(FailureText("write", path, errno));
    // Some file systems (FUSE ones among them) take nothing and report no
    // error: asking again would spin for ever.
    if (n == 0) Panic("write " + Quote(path) + ": the file system took none of the bytes");
    rest.remove_prefix(static_cast<size_t>(n));
  }
  keepMode(dirFd, name, fd, path);
  // On the disk before it takes the page's name, so that a crash cannot leave
  // the name pointing at a file whose data never arrived.
  if (::fsync(fd) != 0) Panic(FailureText("write", path, errno));
  if (::close(fd) != 0) Panic(FailureText("write", path, errno));
  if (RenameTempFile(slot, name) != 0) Panic(FailureText("replace", path, errno));
}

bool tooManyDeleted(size_t deleted, size_t listed) {
  // Every listed page gone cannot be pages deleted after the listing, even
  // when the wiki holds only one: the listing itself was of this run.
  if (listed > 0 && deleted == listed) return true;
  return deleted > 1 && deleted * 100 > listed;
}

namespace {

// Starts the write of the page's file into its place, which is made first.
// Returns the bytes of content written.
uint64_t writePage(const ListedPage& listed, Page&& page, const BookMap& books,
                   const ChapterMap& chapters, std::string_view exportDir, const PageHooks& hooks) {
  // The folder follows the page as fetched, which may have moved since the
  // listing; its record goes with the write, for the caller told of it.
  Page fetched;
  fetched.Id = page.Id;
  fetched.BookId = page.BookId;
  fetched.ChapterId = page.ChapterId;
  fetched.Slug = page.Slug;
  fetched.UpdatedAt = page.UpdatedAt;
  fetched.RevisionCount = page.RevisionCount;
  PageFile file = pageFile(std::move(page));
  PagePlace place = OpenPagePlace(listed, fetched, books, chapters, file.FileName, exportDir);
  uint64_t bytes = file.Content.size();
  startWrite(listed,
             WriteJob{place.DirFd, std::move(place.Path), std::move(file.Content), hooks.Written,
                      hooks.Keep, &listed, std::move(fetched), std::move(place.Relative)});
  return bytes;
}

// Whether the answer to the fetch of `listed` holds that page; false for a
// page deleted since the listing (id 0 and status 404). No real page has the
// id 0: a null record in the list has it, and so has the server's error
// object, which decodes as an empty page. Aborts for any other answer that is
// not the page: writing it would pass a missing page off as an empty one.
bool holdsThePage(const FolvaneApi& api, const ListedPage& listed, const FetchedPage& fetched) {
  if (fetched.Record.Id == listed.Id && listed.Id != 0) return true;
  ScopedPanicContext context([&fetched] { return DescribeRequest(fetched.Request); });
  if (listed.Id == 0) Panic(describe(listed, &api) + ": a record of the page list has no id");
  if (fetched.Record.Id != 0) {
    Panic(describe(listed, &api) + " could not be fetched: the answer holds page " +
          std::to_string(fetched.Record.Id) + " instead");
  }
  if (fetched.Request.Status != 404) {
    std::string why = "status " + std::to_string(fetched.Request.Status);
    if (fetched.Request.Message) why += ", message " + Quote(*fetched.Request.Message);
    Panic(describe(listed, &api) + " could not be fetched: the answer holds no page (" + why + ")");
  }
  return false;
}

}  // namespace

ExportResult exportPages(const FolvaneApi& api, const BookMap& books, const ChapterMap& chapters,
                         const PageList& pages, std::string_view exportDir, const Pause& pause,
                         const PageHooks& hooks) {
  ExportResult result;
  // The pages to fetch (a flag past the list's end counts for none); one
  // whose link fails joins them at its turn.
  auto toFetch = [&](size_t i) {
    return hooks.Fetch == nullptr || (i < hooks.Fetch->size() && (*hooks.Fetch)[i]);
  };
  size_t total = 0;
  for (size_t i = 0; i < pages.size(); ++i) total += toFetch(i) ? 1 : 0;
  size_t counter = 1;
  // The pause after a page is taken before the next request (or at the end):
  // the links of the pages between are made first, so that with a pause
  // counted from the page's answer (ExportSettings::PauseFromAnswer) what
  // they cost comes off it, and the server still sees the whole pause.
  bool owed = false;  // a page was fetched and its pause not yet taken
  auto takePause = [&] {
    if (!owed) return;
    owed = false;
    pause(kPagePause);
  };
  for (size_t i = 0; i < pages.size(); ++i) {
    const ListedPage& listed = pages.begin()[static_cast<ptrdiff_t>(i)];
    if (!toFetch(i)) {
      if (hooks.Link == nullptr) continue;
      // After every earlier write has its name, as an export's writes, a
      // sixth of a second apart, have theirs: a link onto the path of an
      // earlier page's file then finds it and gives way to a fetch, which
      // replaces it as the export's later write would. The first link after
      // a fetch waits for that page's write, within the page's pause.
      WaitForAllWrites();
      if ((*hooks.Link)(listed)) continue;
      ++total;
    }
    takePause();
    const std::string position = std::to_string(counter) + "/" + std::to_string(total);
    // The name is the server's text: a control character in it could forge a
    // line or steer the terminal, and a credential it repeats would be logged.
    const std::string name = EscapeControls(HideCredentials(api, std::string(listed.Name())));
    PrintLine("Exporting page " + position + " [" + name + "]");
    FetchedPage fetched = FetchPage(api, listed.Id);
    if (!holdsThePage(api, listed, fetched)) {
      // Deleted meanwhile, as happens on a busy wiki: the export goes on
      // without it. A wiki that answers 404 for many pages, or for every
      // page it listed, is broken instead. Judged against every page
      // listed, however few are fetched.
      ++result.Deleted;
      if (tooManyDeleted(result.Deleted, pages.size())) {
        ScopedPanicContext context([&fetched] { return DescribeRequest(fetched.Request); });
        Panic(std::to_string(result.Deleted) + " of the " + std::to_string(pages.size()) +
              " listed pages were not found (status 404): more than 1% cannot be pages "
              "deleted during the run");
      }
      PrintLine("Skipped page " + position + " [" + name + "]: the wiki no longer has it");
    } else {
      result.Bytes +=
          writePage(listed, std::move(fetched.Record), books, chapters, exportDir, hooks);
      ++result.Written;
    }
    owed = true;
    ++counter;
  }
  takePause();
  WaitForAllWrites();
  return result;
}

namespace {

// ExportSettings::PauseFromAnswer: the pause less the time since this
// thread's last answer arrived (a whole one before the first request).
void pauseFromAnswer(std::chrono::nanoseconds duration) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point answered = http::LastAnswerAt();
  if (answered != Clock::time_point{}) {
    duration -= std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - answered);
  }
  Sleep(std::max(duration, std::chrono::nanoseconds::zero()));
}

}  // namespace

void StartExport() {
  PanicOnTerminate();
  IgnoreBrokenPipe();
  HandleTerminationSignals();
  http::GlobalInit();
}

ExportSummary RunExport(const ExportSettings& settings) {
  FolvaneApi api = NewFolvaneApi(settings.BaseUrl, settings.TokenId, settings.TokenSecret);
  // The server's words reach an abort in names, slugs and paths as well as in
  // its messages: every abort line is shown with the credentials hidden.
  SetPanicFilter([api](std::string text) { return HideCredentials(api, std::move(text)); });
  ExportSummary summary;

  const Pause pause = settings.PauseFromAnswer ? Pause(pauseFromAnswer) : Pause(Sleep);

  PrintLine("Fetching books...");
  BookMap books = getBookMap(api, &summary.BooksTotal, &summary.Requests, pause);
  PrintLine("Fetched " + std::to_string(books.size()) + " books");
  PrintLine("Fetching chapters...");
  ChapterMap chapters = getChapterMap(api, &summary.ChaptersTotal, &summary.Requests, pause);
  PrintLine("Fetched " + std::to_string(chapters.size()) + " chapters");
  PrintLine("Fetching pages...");
  PageList pages = getPageList(api, &summary.PagesTotal, &summary.Requests, pause);
  PrintLine("Fetched " + std::to_string(pages.size()) + " pages");

  summary.Books = static_cast<int64_t>(books.size());
  summary.Chapters = static_cast<int64_t>(chapters.size());
  summary.Pages = static_cast<int64_t>(pages.size());
  PageHooks hooks;
  if (settings.PageWritten) hooks.Written = &settings.PageWritten;
  if (settings.LinkPage) hooks.Link = &settings.LinkPage;
  if (settings.KeepPage) hooks.Keep = &settings.KeepPage;
  std::vector<bool> fetch;
  if (settings.PlanPages) {
    fetch = settings.PlanPages(books, chapters, pages);
    hooks.Fetch = &fetch;
  }
  ExportResult result = exportPages(api, books, chapters, pages, settings.ExportDir, pause, hooks);
  if (settings.Finished) settings.Finished(books, chapters, pages);
  summary.Bytes = result.Bytes;
  summary.PagesWritten = static_cast<int64_t>(result.Written);
  summary.PagesSkipped = static_cast<int64_t>(result.Deleted);
  summary.Requests += summary.PagesWritten + summary.PagesSkipped;
  return summary;
}

int Main(int argc, char** argv) {
  // First of all, before anything opens a file that could land on 0, 1 or 2.
  OpenMissingStandardFiles();
  HardenProcess();
  StartExport();

  std::string program = argc > 0 ? argv[0] : "folvane-export";
  const int first = argc > 0 ? 1 : 0;
  std::vector<std::string> args(argv + first, argv + argc);
  FlagResult flags = ParseFlags(flagDefs(), args);
  hideSecrets(argv + first, flags);
  if (flags.Outcome == FlagOutcome::Help) {
    writeStderr(UsageText(program, flagDefs()));
    return 0;
  }
  if (flags.Outcome == FlagOutcome::Error) {
    writeStderr(flags.Message + "\n" + UsageText(program, flagDefs()));
    return 2;
  }

  ExportSettings settings;
  settings.BaseUrl = flags.Values["baseurl"];
  settings.TokenId = flags.Values["tokenid"];
  settings.TokenSecret = flags.Values["tokensecret"];
  settings.ExportDir = flags.Values["exportdir"];
  if (settings.BaseUrl.empty() || settings.TokenId.empty() || settings.TokenSecret.empty()) {
    Panic("baseurl, tokenid and tokensecret arguments are required");
  }
  RunExport(settings);
  return 0;
}

}  // namespace folvane
