/*
 * Marks output with a "<N>" priority on descriptors that are the journal's stream.
 * NoteJournalStream must run first, since until then both descriptors count as ordinary and text
 * goes out unprefixed. PrintError and PrintInfo both go through ForJournal.
 */
#include "backup/journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "file-io.h"

namespace folvane::backup {
namespace {

// Indexed by descriptor: whether 1 and 2 are the journal's stream.
bool journalFd[3] = {false, false, false};

}  // namespace

void NoteJournalStream(const char* journalStream) {
  if (journalStream == nullptr) return;
  unsigned long long dev = 0, ino = 0;
  int used = 0;
  // %n is not counted in sscanf's result, so "8:123x" still returns 2; the check at `used` refuses
  // the trailing x.
  if (std::sscanf(journalStream, "%llu:%llu%n", &dev, &ino, &used) != 2 ||
      journalStream[used] != '\0') {
    return;
  }
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat st;
    // Each descriptor is compared by itself, so with stderr redirected to a file only stdout gets
    // prefixes.
    journalFd[fd] = ::fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
  }
}

std::string JournalPrefix(int fd, int priority) {
  if (fd != STDOUT_FILENO && fd != STDERR_FILENO) return "";
  if (!journalFd[fd]) return "";
  char buf[8];
  std::snprintf(buf, sizeof buf, "<%d>", priority);
  return buf;
}

std::string ForJournal(int fd, int priority, std::string_view text) {
  std::string prefix = JournalPrefix(fd, priority);
  if (prefix.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size() + prefix.size());
  // The journal reads a priority per line, so "a\nb" at 3 becomes "<3>a\n<3>b".
  while (!text.empty()) {
    size_t end = text.find('\n');
    end = end == std::string_view::npos ? text.size() : end + 1;
    out.append(prefix).append(text.substr(0, end));
    text.remove_prefix(end);
  }
  return out;
}

void PrintError(const std::string& message) {
  WriteAll(STDERR_FILENO,
           ForJournal(STDERR_FILENO, kPriorityError, "folvane-backup: " + message + "\n"));
}

void PrintInfo(const std::string& line) {
  WriteAll(STDOUT_FILENO, ForJournal(STDOUT_FILENO, kPriorityInfo, line + "\n"));
}

}  // namespace folvane::backup
