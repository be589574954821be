#include "backup/page-journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "file-io.h"
#include "quote.h"

namespace folvane::backup {
namespace {

constexpr std::string_view kFirstLine = "folvane-backup journal 2";
// An earlier version's journal: the same lines, none of them a refresh's.
constexpr std::string_view kFirstLineWithoutRefresh = "folvane-backup journal 1";
constexpr std::string_view kRefreshPrefix = "refresh ";

// As for a manifest: only a file put in a journal's place is ever this large.
constexpr size_t kMaxJournalBytes = 512u << 20;

// Reads journal lines one at a time, so that the text is never held whole
// beside its entries.
class JournalReader {
 public:
  std::string line(std::string_view text) {
    ++lineNo_;
    if (lineNo_ == 1) {
      refreshLines_ = text == kFirstLine;
      return refreshLines_ || text == kFirstLineWithoutRefresh
                 ? ""
                 : "line 1: not \"" + std::string(kFirstLine) + "\"";
    }
    Line read;
    if (refreshLines_ && text.starts_with(kRefreshPrefix)) {
      text.remove_prefix(kRefreshPrefix.size());
      read.Refresh = true;
    }
    if (std::string err = ParseManifestEntry(text, read.Entry); !err.empty()) {
      return "line " + std::to_string(lineNo_) + ": " + err;
    }
    lines_.push_back(std::move(read));
    return "";
  }

  void finish(Manifest& out, std::vector<int64_t>* refreshed) {
    // Ascending by id, the last line of an id kept; then left out is every
    // entry whose path another id's entry also has.
    std::stable_sort(lines_.begin(), lines_.end(),
                     [](const Line& a, const Line& b) { return a.Entry.Id < b.Entry.Id; });
    size_t kept = 0;
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (i + 1 < lines_.size() && lines_[i + 1].Entry.Id == lines_[i].Entry.Id) continue;
      if (kept != i) lines_[kept] = std::move(lines_[i]);
      ++kept;
    }
    lines_.resize(kept);
    std::vector<const Line*> byPath;
    byPath.reserve(lines_.size());
    for (const Line& l : lines_) byPath.push_back(&l);
    std::sort(byPath.begin(), byPath.end(),
              [](const Line* a, const Line* b) { return a->Entry.Path < b->Entry.Path; });
    std::vector<bool> shared(lines_.size());
    for (size_t i = 1; i < byPath.size(); ++i) {
      if (byPath[i]->Entry.Path != byPath[i - 1]->Entry.Path) continue;
      shared[static_cast<size_t>(byPath[i] - lines_.data())] = true;
      shared[static_cast<size_t>(byPath[i - 1] - lines_.data())] = true;
    }
    out.Entries.clear();
    out.Entries.reserve(lines_.size());
    if (refreshed != nullptr) refreshed->clear();
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (shared[i]) continue;
      if (refreshed != nullptr && lines_[i].Refresh) refreshed->push_back(lines_[i].Entry.Id);
      out.Entries.push_back(std::move(lines_[i].Entry));
    }
  }

 private:
  struct Line {
    ManifestEntry Entry;
    bool Refresh = false;  // a fetch of the rolling refresh
  };

  size_t lineNo_ = 0;
  bool refreshLines_ = false;  // the first line allows them
  std::vector<Line> lines_;
};

}  // namespace

JournalWriter::~JournalWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::string JournalWriter::Start(const std::string& path) {
  if (int err = ReplaceFile(path, std::string(kFirstLine) + "\n", 0644); err != 0) {
    return FailureText("write", path, err);
  }
  path_ = path;
  // Without blocking: whatever is put in the file's place meanwhile (a FIFO)
  // holds no night.
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (fd_ < 0) return FailureText("open", path, errno);
  return "";
}

std::string JournalWriter::Add(const ManifestEntry& entry, JournalLine how) {
  if (how == JournalLine::Refreshed) pending_ += kRefreshPrefix;
  pending_ += ManifestEntryLine(entry);
  if (how == JournalLine::Linked && pending_.size() < (1u << 16)) return "";
  int err = WriteAll(fd_, pending_);
  pending_.clear();
  return err == 0 ? "" : FailureText("write", path_, err);
}

std::string ParseJournal(std::string_view text, Manifest& out, std::vector<int64_t>* refreshed) {
  out = Manifest{};
  JournalReader reader;
  for (size_t nl; (nl = text.find('\n')) != std::string_view::npos; text.remove_prefix(nl + 1)) {
    if (std::string err = reader.line(text.substr(0, nl)); !err.empty()) return err;
  }
  reader.finish(out, refreshed);
  return "";
}

std::string ReadJournal(const std::string& path, Manifest& out, bool& found,
                        std::vector<int64_t>* refreshed) {
  out = Manifest{};
  JournalReader reader;
  std::string rest;  // a last line without its "\n": cut by the night's end
  std::string err = ReadLines(
      path, "journal", kMaxJournalBytes,
      [&reader](std::string_view line) { return reader.line(line); }, rest, found);
  if (!err.empty()) return err;
  reader.finish(out, refreshed);
  return "";
}

}  // namespace folvane::backup
