#include "backup/titles.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "backup/manifest.h"
#include "file-io.h"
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
// JSON strings, so any text they hold reads back as written.
constexpr std::string_view kFirstLine = "folvane-backup titles 1";

// The names of a wiki of 50,000 pages take a few MB; this only stops a
// reader from taking in whatever huge file is put in the file's place.
constexpr size_t kMaxTitlesBytes = 256u << 20;

// A night writes the file in blocks of about this size.
constexpr size_t kTitlesBlockBytes = size_t{64} << 10;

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

template <typename P>
std::string pageLine(const P& p) {
  return "{\"page\":" + std::to_string(p.Id) + ",\"book_id\":" + std::to_string(p.BookId) +
         ",\"chapter_id\":" + std::to_string(p.ChapterId) +
         ",\"name\":" + json::EncodeString(p.Name) + ",\"priority\":" + std::to_string(p.Priority) +
         ",\"draft\":" + boolText(p.Draft) + ",\"template\":" + boolText(p.Template) + "}\n";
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

std::string WriteTitles(const std::string& path, const BookMap& books, const ChapterMap& chapters,
                        const PageList& pages) {
  return ReplaceDurably(path, [&](int fd) {
    std::string block = std::string(kFirstLine) + "\n";
    size_t count = 0;
    int err = 0;
    auto add = [&](std::string line) {
      ++count;
      block += line;
      if (block.size() >= kTitlesBlockBytes && err == 0) {
        err = WriteAll(fd, block);
        block.clear();
      }
    };
    // The maps are keyed by id and the page list is in id order, so each
    // kind comes out in id order.
    for (const auto& [id, b] : books) {
      if (id > 0) add(bookLine(b));
    }
    for (const auto& [id, c] : chapters) {
      if (id > 0) add(chapterLine(c));
    }
    for (const ListedPage& p : pages) {
      if (p.Id > 0) add(pageLine(p));
    }
    block += "end " + std::to_string(count) + "\n";
    return err != 0 ? err : WriteAll(fd, block);
  });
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
