/*
 * Converts the promotion history between its text form and a History in memory, and answers
 * questions about that History. Reading goes from ReadHistory through ParseHistory, which splits
 * each line into words and hands them to parseLine; writing goes through HistoryText and
 * WriteHistory. The lookups are binary searches, so Pins and AcceptOnce must stay sorted: parsing
 * sets that order up, and Pin, Unpin and ForgetMissing preserve it. Promoted is different: its
 * sequence is itself the record and is never sorted.
 */
#include "backup/history.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "backup/snapshots.h"
#include "file-io.h"
#include "quote.h"

namespace folvane::backup {
namespace {

// Each line starts with "#", which ParseHistory skips, so the header reads back as nothing. Other
// "#" lines are not kept in History and vanish at the next write.
constexpr std::string_view kHeader =
    "# folvane-backup: the snapshots in the order they were promoted, and the pins.\n"
    "# Written by the program under the lock; use --pin, --unpin, --rollback, --accept-once.\n";

// The words are views into `line`, valid only while the text behind it lives. Runs of blanks give
// no empty words, so a caller may take front() of each.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    size_t end = line.find_first_of(" \t");
    out.push_back(line.substr(0, end));
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  }
  return out;
}

// Digits only, so a minus sign is refused. At most 18 digits keeps the value below 10^18, which
// int64_t holds without an overflow check in the loop.
bool parseNumber(std::string_view text, int64_t& out) {
  if (text.empty() || text.size() > 18) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// One line of the file, into `out`; "" or what is wrong with it.
std::string parseLine(const std::vector<std::string_view>& w, History& out) {
  if (w[0] == "promoted") {
    int64_t when = 0, files = 0;
    // The word count is tested first, since the later conditions index up to w[4].
    if (w.size() < 4 || w.size() > 5 || !IsSnapshotName(w[1]) || !parseNumber(w[2], when) ||
        !parseNumber(w[3], files) || (w.size() == 5 && w[4] != "accept-shrink")) {
      return "expected \"promoted NAME TIME FILES [accept-shrink]\"";
    }
    out.Promoted.push_back(
        {std::string(w[1]), static_cast<std::time_t>(when), files, w.size() == 5});
    return "";
  }
  if (w[0] == "pinned") {
    if (w.size() != 2 || !IsSnapshotName(w[1])) return "expected \"pinned NAME\"";
    out.Pins.emplace_back(w[1]);
    return "";
  }
  if (w[0] == "accept-once") {
    if (w.size() != 2 || std::find(std::begin(kAcceptOnceWhat), std::end(kAcceptOnceWhat), w[1]) ==
                             std::end(kAcceptOnceWhat)) {
      return "expected \"accept-once shrink|missing-total|empty\"";
    }
    if (AcceptsOnce(out, w[1])) return "accept-once " + std::string(w[1]) + " again";
    // Inserted at its sorted place at once, because the AcceptsOnce check for a repeated line
    // searches this list while it is still being filled.
    out.AcceptOnce.insert(std::lower_bound(out.AcceptOnce.begin(), out.AcceptOnce.end(), w[1]),
                          std::string(w[1]));
    return "";
  }
  return "unknown line";
}

}  // namespace

std::string HistoryText(const History& history) {
  std::string out(kHeader);
  for (const HistoryEntry& e : history.Promoted) {
    // An unrecorded count of -1 is written as 0, because parseNumber takes no sign and would
    // refuse the whole file; it then reads back as 0.
    out += "promoted " + e.Name + " " + std::to_string(e.Promoted) + " " +
           std::to_string(std::max<int64_t>(e.Files, 0)) +
           (e.AcceptedShrink ? " accept-shrink" : "") + "\n";
  }
  for (const std::string& name : history.Pins) out += "pinned " + name + "\n";
  for (const std::string& what : history.AcceptOnce) out += "accept-once " + what + "\n";
  return out;
}

std::string ParseHistory(std::string_view text, const std::string& file, History& out) {
  // Filled apart from `out`, so that a refused file leaves the caller's History untouched.
  History read;
  std::set<std::string, std::less<>> names, pins;
  for (size_t lineNo = 1; !text.empty(); ++lineNo) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    std::vector<std::string_view> w = words(line);
    if (w.empty() || w[0].front() == '#') continue;
    std::string err = parseLine(w, read);
    // The insert runs only when parseLine succeeded, so back() is the entry this very line added.
    if (err.empty() && w[0] == "promoted" && !names.insert(read.Promoted.back().Name).second) {
      err = "snapshot " + Quote(w[1]) + " is named again";
    }
    if (err.empty() && w[0] == "pinned" && !pins.insert(read.Pins.back()).second) {
      err = "snapshot " + Quote(w[1]) + " is pinned again";
    }
    if (!err.empty()) return file + ":" + std::to_string(lineNo) + ": " + err;
  }
  // Pins may stand in any order in the file; IsPinned, Pin and Unpin need them sorted.
  std::sort(read.Pins.begin(), read.Pins.end());
  out = std::move(read);
  return "";
}

std::string ReadHistory(const std::string& dest, History& out) {
  std::string path = dest + "/" + std::string(kHistoryFile);
  int fd = -1;
  if (int err = OpenRegularFile(path, fd); err != 0) {
    // Only a missing file counts as empty. Any other failure is reported, so that an unreadable
    // history is not mistaken for one without pins.
    if (err == ENOENT) {
      out = History();
      return "";
    }
    return FailureText("read", path, err);
  }
  std::string text;
  int err = ReadAll(fd, 64 << 20, text);
  ::close(fd);
  if (err != 0) {
    return "read " + Quote(path) + ": " +
           (err == EFBIG ? "larger than 64 MiB" : std::strerror(err));
  }
  return ParseHistory(text, path, out);
}

std::string WriteHistory(const std::string& dest, const History& history) {
  std::string path = dest + "/" + std::string(kHistoryFile);
  if (int err = ReplaceFile(path, HistoryText(history), 0644); err != 0) {
    return "write " + Quote(path) + ": " + std::strerror(err);
  }
  return "";
}

// With a history of C, A and the folders A, B, C on disk, the result is B, C, A: B is unrecorded
// and so goes first, and the others keep their recorded order.
std::vector<HistoryEntry> OrderSnapshots(const History& history,
                                         const std::vector<std::string>& onDisk) {
  std::set<std::string, std::less<>> present(onDisk.begin(), onDisk.end());
  std::set<std::string, std::less<>> recorded;
  for (const HistoryEntry& e : history.Promoted) recorded.insert(e.Name);
  std::vector<std::string> older;
  for (const std::string& name : onDisk) {
    if (!recorded.count(name)) older.push_back(name);
  }
  std::sort(older.begin(), older.end(),
            [](const std::string& a, const std::string& b) { return SnapshotBefore(a, b); });
  std::vector<HistoryEntry> out;
  for (std::string& name : older) {
    std::time_t when = SnapshotTime(name);
    out.push_back({std::move(name), when, -1, false});
  }
  for (const HistoryEntry& e : history.Promoted) {
    if (present.count(e.Name)) out.push_back(e);
  }
  return out;
}

void RecordPromotion(History& history, HistoryEntry entry) {
  // The old entry goes first, so a snapshot promoted again moves to the end and its name stays
  // unique, as ParseHistory demands.
  std::erase_if(history.Promoted, [&](const HistoryEntry& e) { return e.Name == entry.Name; });
  history.Promoted.push_back(std::move(entry));
}

// Erasing keeps the relative order, so the pins stay sorted. AcceptOnce names no snapshots and is
// left alone.
void ForgetMissing(History& history, const std::vector<std::string>& onDisk) {
  std::set<std::string, std::less<>> present(onDisk.begin(), onDisk.end());
  std::erase_if(history.Promoted, [&](const HistoryEntry& e) { return !present.count(e.Name); });
  std::erase_if(history.Pins, [&](const std::string& name) { return !present.count(name); });
}

bool AcceptsOnce(const History& history, std::string_view what) {
  return std::binary_search(history.AcceptOnce.begin(), history.AcceptOnce.end(), what);
}

bool IsPinned(const History& history, std::string_view name) {
  return std::binary_search(history.Pins.begin(), history.Pins.end(), name);
}

void Pin(History& history, const std::string& name) {
  auto at = std::lower_bound(history.Pins.begin(), history.Pins.end(), name);
  if (at == history.Pins.end() || *at != name) history.Pins.insert(at, name);
}

bool Unpin(History& history, std::string_view name) {
  auto at = std::lower_bound(history.Pins.begin(), history.Pins.end(), name);
  if (at == history.Pins.end() || *at != name) return false;
  history.Pins.erase(at);
  return true;
}

// With Files 900, 400 (accepted shrink), 420, 420, the search starts at the 400 and returns the
// last 420; the 900 no longer counts. The pointer leads into `ordered`, so it lasts only while
// that vector lives unchanged.
const HistoryEntry* LargestSinceAcceptedShrink(const std::vector<HistoryEntry>& ordered) {
  size_t from = 0;
  for (size_t i = 0; i < ordered.size(); ++i) {
    if (ordered[i].AcceptedShrink) from = i;
  }
  const HistoryEntry* largest = nullptr;
  for (size_t i = from; i < ordered.size(); ++i) {
    // The >= lets a later entry with an equal count win.
    if (largest == nullptr || ordered[i].Files >= largest->Files) largest = &ordered[i];
  }
  return largest;
}

}  // namespace folvane::backup
