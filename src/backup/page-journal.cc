#include "backup/page-journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "file-io.h"
#include "quote.h"

namespace folvane::backup {
namespace {

constexpr std::string_view kFirstLine = "folvane-backup journal 1";

// As for a manifest: only a file put in a journal's place is ever this large.
constexpr size_t kMaxJournalBytes = 512u << 20;

// Reads journal lines one at a time, so that the text is never held whole
// beside its entries.
class JournalReader {
 public:
  std::string line(std::string_view text) {
    ++lineNo_;
    if (lineNo_ == 1) {
      return text == kFirstLine ? "" : "line 1: not \"" + std::string(kFirstLine) + "\"";
    }
    ManifestEntry entry;
    if (std::string err = ParseManifestEntry(text, entry); !err.empty()) {
      return "line " + std::to_string(lineNo_) + ": " + err;
    }
    entries_.push_back(std::move(entry));
    return "";
  }

  void finish(Manifest& out) {
    // Ascending by id, the last line of an id kept; then left out is every
    // entry whose path another id's entry also has.
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const ManifestEntry& a, const ManifestEntry& b) { return a.Id < b.Id; });
    size_t kept = 0;
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (i + 1 < entries_.size() && entries_[i + 1].Id == entries_[i].Id) continue;
      if (kept != i) entries_[kept] = std::move(entries_[i]);
      ++kept;
    }
    entries_.resize(kept);
    std::vector<const ManifestEntry*> byPath;
    byPath.reserve(entries_.size());
    for (const ManifestEntry& e : entries_) byPath.push_back(&e);
    std::sort(byPath.begin(), byPath.end(),
              [](const ManifestEntry* a, const ManifestEntry* b) { return a->Path < b->Path; });
    std::vector<bool> shared(entries_.size());
    for (size_t i = 1; i < byPath.size(); ++i) {
      if (byPath[i]->Path != byPath[i - 1]->Path) continue;
      shared[static_cast<size_t>(byPath[i] - entries_.data())] = true;
      shared[static_cast<size_t>(byPath[i - 1] - entries_.data())] = true;
    }
    out.Entries.clear();
    out.Entries.reserve(entries_.size());
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (!shared[i]) out.Entries.push_back(std::move(entries_[i]));
    }
  }

 private:
  size_t lineNo_ = 0;
  std::vector<ManifestEntry> entries_;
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

std::string JournalWriter::Add(const ManifestEntry& entry, bool now) {
  pending_ += ManifestEntryLine(entry);
  if (!now && pending_.size() < (1u << 16)) return "";
  int err = WriteAll(fd_, pending_);
  pending_.clear();
  return err == 0 ? "" : FailureText("write", path_, err);
}

std::string ParseJournal(std::string_view text, Manifest& out) {
  out = Manifest{};
  JournalReader reader;
  for (size_t nl; (nl = text.find('\n')) != std::string_view::npos; text.remove_prefix(nl + 1)) {
    if (std::string err = reader.line(text.substr(0, nl)); !err.empty()) return err;
  }
  reader.finish(out);
  return "";
}

std::string ReadJournal(const std::string& path, Manifest& out, bool& found) {
  out = Manifest{};
  JournalReader reader;
  std::string rest;  // a last line without its "\n": cut by the night's end
  std::string err = ReadLines(
      path, "journal", kMaxJournalBytes,
      [&reader](std::string_view line) { return reader.line(line); }, rest, found);
  if (!err.empty()) return err;
  reader.finish(out);
  return "";
}

}  // namespace folvane::backup
