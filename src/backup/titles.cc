#include "backup/titles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "backup/manifest.h"
#include "file-io.h"
#include "gzip.h"
#include "json.h"
#include "quote.h"

namespace folvane::backup {
namespace {

// The text's layout, line by line:
//   folvane-backup titles 1
//   {"book":3,"name":"Ops","description":"..."}
//   {"chapter":5,"book_id":3,"name":"...","description":"...","priority":2}
//   {"page":12,"book_id":3,"chapter_id":5,"name":"...","priority":1,"draft":false,"template":false}
//   end 3                          the number of lines between, so that a
//                                  file cut at a line's end is refused too
// Books, then chapters, then pages, each by id. Names and descriptions are
// JSON strings, so any text they hold reads back as written. The file holds
// the text compressed with gzip.
constexpr std::string_view kFirstLine = "folvane-backup titles 1";

// The names of a wiki of 50,000 pages take a few MB; this only stops a
// reader from taking in whatever huge file is put in the file's place.
constexpr size_t kMaxTitlesBytes = 256u << 20;

// The text is compressed this much at a time, each block a gzip member of its
// own (members one after another read back as one text), so that a large
// wiki's text is never held whole, only its compressed bytes.
constexpr size_t kTitlesBlockBytes = size_t{256} << 10;

std::string boolText(bool b) { return b ? "true" : "false"; }

// Each for a title read back and for the list record it came from, whose
// members have the same names.
template <typename B>
std::string bookLine(const B& b) {
  return "{\"book\":" + std::to_string(b.Id) + ",\"name\":" + json::EncodeString(b.Name) +
         ",\"description\":" + json::EncodeString(b.Description) + "}\n";
}

template <typename C>
std::string chapterLine(const C& c) {
  return "{\"chapter\":" + std::to_string(c.Id) + ",\"book_id\":" + std::to_string(c.BookId) +
         ",\"name\":" + json::EncodeString(c.Name) +
         ",\"description\":" + json::EncodeString(c.Description) +
         ",\"priority\":" + std::to_string(c.Priority) + "}\n";
}

std::string_view nameOf(const PageTitle& p) { return p.Name; }
std::string_view nameOf(const ListedPage& p) { return p.Name(); }

template <typename P>
std::string pageLine(const P& p) {
  return "{\"page\":" + std::to_string(p.Id) + ",\"book_id\":" + std::to_string(p.BookId) +
         ",\"chapter_id\":" + std::to_string(p.ChapterId) +
         ",\"name\":" + json::EncodeString(nameOf(p)) +
         ",\"priority\":" + std::to_string(p.Priority) + ",\"draft\":" + boolText(p.Draft) +
         ",\"template\":" + boolText(p.Template) + "}\n";
}

std::string lineOf(const BookTitle& b) { return bookLine(b); }
std::string lineOf(const ChapterTitle& c) { return chapterLine(c); }
std::string lineOf(const PageTitle& p) { return pageLine(p); }

// Decodes `line` into a record whose first key is `key`, accepting only the
// writer's own form, so that what was read is all there is.
template <typename Record, size_t N>
std::string decodeLine(std::string_view line, const json::Field (&fields)[N], Record& r) {
  if (std::string err = json::CheckSyntax(line); !err.empty()) return err;
  if (std::string err = json::DecodeObject(line, "titles", fields); !err.empty()) return err;
  if (r.Id <= 0) return "no id of at least 1";
  if (lineOf(r) != std::string(line) + "\n") return "a line not in the form the writer gives";
  return "";
}

class Reader {
 public:
  std::string line(std::string_view text);
  std::string end(bool partial) const;
  Titles& result() { return read_; }

 private:
  template <typename Record>
  std::string add(std::vector<Record>& into, Record r) {
    if (!into.empty() && r.Id <= into.back().Id) return "an id out of order or repeated";
    into.push_back(std::move(r));
    return "";
  }
  std::string record(std::string_view text);

  size_t lineNo_ = 0;
  int section_ = 0;  // 0 books, 1 chapters, 2 pages: each section after the one before
  bool ended_ = false;
  size_t records_ = 0;
  Titles read_;
};

std::string Reader::record(std::string_view text) {
  constexpr std::string_view kKinds[] = {"{\"book\":", "{\"chapter\":", "{\"page\":"};
  int kind = -1;
  for (int i = 0; i < 3; ++i) {
    if (text.substr(0, kKinds[i].size()) == kKinds[i]) kind = i;
  }
  if (kind < 0) return "not a book's, chapter's or page's line";
  if (kind < section_) return "a book or chapter after the pages or chapters";
  section_ = kind;
  ++records_;
  if (kind == 0) {
    BookTitle b;
    const json::Field fields[] = {
        {"book", &b.Id}, {"name", &b.Name}, {"description", &b.Description}};
    if (std::string err = decodeLine(text, fields, b); !err.empty()) return err;
    return add(read_.Books, std::move(b));
  }
  if (kind == 1) {
    ChapterTitle c;
    const json::Field fields[] = {{"chapter", &c.Id},
                                  {"book_id", &c.BookId},
                                  {"name", &c.Name},
                                  {"description", &c.Description},
                                  {"priority", &c.Priority}};
    if (std::string err = decodeLine(text, fields, c); !err.empty()) return err;
    return add(read_.Chapters, std::move(c));
  }
  PageTitle p;
  const json::Field fields[] = {
      {"page", &p.Id},          {"book_id", &p.BookId},    {"chapter_id", &p.ChapterId},
      {"name", &p.Name},        {"priority", &p.Priority}, {"draft", &p.Draft},
      {"template", &p.Template}};
  if (std::string err = decodeLine(text, fields, p); !err.empty()) return err;
  return add(read_.Pages, std::move(p));
}

std::string Reader::line(std::string_view text) {
  std::string at = "line " + std::to_string(++lineNo_) + ": ";
  if (ended_) return at + "text after the end";
  if (lineNo_ == 1) {
    return text == kFirstLine ? "" : at + "not \"" + std::string(kFirstLine) + "\"";
  }
  if (text.substr(0, 4) == "end ") {
    if (text.substr(4) != std::to_string(records_)) {
      return at + "the \"end\" line does not give the number of lines, " + std::to_string(records_);
    }
    ended_ = true;
    return "";
  }
  std::string err = record(text);
  return err.empty() ? "" : at + err;
}

std::string Reader::end(bool partial) const {
  std::string at = "line " + std::to_string(lineNo_ + 1) + ": ";
  if (partial) return at + (ended_ ? "text after the end" : "cut short");
  if (!ended_) return at + "the file ends without its \"end\" line";
  return "";
}

}  // namespace

std::string TitlesText(const Titles& titles) {
  std::string text = std::string(kFirstLine) + "\n";
  for (const BookTitle& b : titles.Books) text += lineOf(b);
  for (const ChapterTitle& c : titles.Chapters) text += lineOf(c);
  for (const PageTitle& p : titles.Pages) text += lineOf(p);
  size_t count = titles.Books.size() + titles.Chapters.size() + titles.Pages.size();
  return text + "end " + std::to_string(count) + "\n";
}

std::string ParseTitles(std::string_view text, Titles& out) {
  out = Titles{};
  Reader reader;
  for (size_t nl; (nl = text.find('\n')) != std::string_view::npos; text.remove_prefix(nl + 1)) {
    if (std::string err = reader.line(text.substr(0, nl)); !err.empty()) return err;
  }
  if (std::string err = reader.end(!text.empty()); !err.empty()) return err;
  out = std::move(reader.result());
  return "";
}

namespace {

// Makes `path` a second name of the file at `same` when that file holds
// exactly `bytes`; false (and nothing changed) when it does not, or when it
// cannot be linked. The link is checked to be the very file compared, so a
// name swapped meanwhile is never given to the new snapshot.
bool linkSame(const std::string& path, const std::string& same, std::string_view bytes) {
  int fd = -1;
  if (same.empty() || OpenRegularFile(same, fd) != 0) return false;
  struct stat compared {};
  bool equal = HoldsExactly(fd, bytes) && ::fstat(fd, &compared) == 0;
  ::close(fd);
  if (!equal) return false;
  // Beside the file, under the name ReplaceDurably's temporary files take, so
  // that a run killed before the rename leaves what the next one removes.
  size_t slash = path.rfind('/');
  std::string tmp = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + "." +
                    std::to_string(::getpid()) + ".link.tmp";
  if (::link(same.c_str(), tmp.c_str()) != 0) return false;
  struct stat linked {};
  if (::lstat(tmp.c_str(), &linked) != 0 || linked.st_ino != compared.st_ino ||
      linked.st_dev != compared.st_dev || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// The file's bytes, made a line at a time: the first line, the lines added,
// the "end" line, compressed a block at a time.
class Packed {
 public:
  Packed() {
    block_.reserve(kTitlesBlockBytes);
    block_.append(kFirstLine).append("\n");
  }
  void add(const std::string& line) {
    ++lines_;
    if (!block_.empty() && block_.size() + line.size() > kTitlesBlockBytes) pack();
    block_ += line;
  }
  // The whole file, or "" when zlib could not start.
  std::string finish() {
    block_.append("end ").append(std::to_string(lines_)).append("\n");
    pack();
    return failed_ ? "" : std::move(bytes_);
  }

 private:
  void pack() {
    std::string member = Gzipped(block_);
    failed_ |= member.empty();
    bytes_ += member;
    block_.clear();
  }

  std::string block_;
  std::string bytes_;
  size_t lines_ = 0;
  bool failed_ = false;
};

std::string writePacked(const std::string& path, const std::string& bytes,
                        const std::string& same) {
  if (bytes.empty()) return FailureText("compress", path, ENOMEM);
  if (linkSame(path, same, bytes)) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    if (int err = SyncDir(dir); err != 0) return FailureText("fsync", dir, err);
    return "";
  }
  return ReplaceDurably(path, [&bytes](int fd) { return WriteAll(fd, bytes); });
}

}  // namespace

std::string WriteTitles(const std::string& path, const Titles& titles, const std::string& same) {
  Packed packed;
  for (const BookTitle& b : titles.Books) packed.add(lineOf(b));
  for (const ChapterTitle& c : titles.Chapters) packed.add(lineOf(c));
  for (const PageTitle& p : titles.Pages) packed.add(lineOf(p));
  return writePacked(path, packed.finish(), same);
}

std::string WriteTitles(const std::string& path, const BookMap& books, const ChapterMap& chapters,
                        const PageList& pages, const std::string& same) {
  Packed packed;
  // The maps are keyed by id and the page list is in id order, so each kind
  // comes out in id order; a record with no id (a null element) names nothing.
  for (const auto& [id, b] : books) {
    if (id > 0) packed.add(bookLine(b));
  }
  for (const auto& [id, c] : chapters) {
    if (id > 0) packed.add(chapterLine(c));
  }
  for (const ListedPage& p : pages) {
    if (p.Id > 0) packed.add(pageLine(p));
  }
  return writePacked(path, packed.finish(), same);
}

std::string ReadTitles(const std::string& path, Titles& out, bool& found) {
  out = Titles{};
  found = false;
  // Read whole, not a line at a time: a book's description may make a line
  // longer than any of a manifest's, and the file is a few MB at most.
  int fd = -1;
  if (int err = OpenRegularFile(path, fd); err != 0) {
    return err == ENOENT ? "" : FailureText("open", path, err);
  }
  found = true;
  std::string text;
  int err = ReadAll(fd, kMaxTitlesBytes, text);
  ::close(fd);
  if (err == EFBIG) return "titles " + Quote(path) + ": larger than 256 MiB";
  if (err != 0) return FailureText("read", path, err);
  // Written compressed (gzip); one written plain, as earlier versions did, is
  // read as it is.
  if (text.starts_with("\x1f\x8b")) {
    std::string inflated;
    if (std::string why = InflateGzip(text, kMaxTitlesBytes, inflated); !why.empty()) {
      return "titles " + Quote(path) + ", its compressed text is damaged: " + why;
    }
    text = std::move(inflated);
  }
  if (std::string why = ParseTitles(text, out); !why.empty()) {
    return "titles " + Quote(path) + ", " + why;
  }
  return "";
}

const PageTitle* FindPageTitle(const Titles& titles, int64_t id) {
  auto it = std::lower_bound(titles.Pages.begin(), titles.Pages.end(), id,
                             [](const PageTitle& p, int64_t want) { return p.Id < want; });
  return it != titles.Pages.end() && it->Id == id ? &*it : nullptr;
}

}  // namespace folvane::backup
