// Lines for systemd's journal: when standard output or standard error is the
// stream that JOURNAL_STREAM names ("device:inode"), the journal reads a
// "<N>" at the start of each line as its syslog priority, so every line
// written there gets one (3 an error, 4 a warning, 6 the rest) and
// `journalctl -p err` shows the program's failures. Anywhere else the lines
// are written as they are. Nothing here fails: an unreadable value or a
// descriptor that cannot be looked at means no prefix.
#pragma once

#include <string>
#include <string_view>

namespace folvane::backup {

inline constexpr int kPriorityError = 3;
inline constexpr int kPriorityWarning = 4;
inline constexpr int kPriorityInfo = 6;

// Notes whether standard output and standard error are the stream that
// `journalStream` (JOURNAL_STREAM's value, or null) names. Called once,
// before the environment is dropped.
void NoteJournalStream(const char* journalStream);

// "<priority>" when `fd` (1 or 2) is the journal's stream, else "".
std::string JournalPrefix(int fd, int priority);

// `text` with JournalPrefix(fd, priority) before each of its lines.
std::string ForJournal(int fd, int priority, std::string_view text);

// "folvane-backup: " and `message` as one line on standard error, an error.
void PrintError(const std::string& message);

// `line` and a newline on standard output, of priority info.
void PrintInfo(const std::string& line);

}  // namespace folvane::backup
