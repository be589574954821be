// Output that never costs a night: the supervisor's own lines and the export
// child's output are written to standard output and standard error without
// ever blocking (a pipe that nobody reads, a stopped terminal). A line waits
// for room only while the reader keeps taking bytes, for kOutputStall at most
// without any taken and never past a deadline; the child's output is read as
// fast as it comes, and what finds no room is dropped rather than making the
// export wait. The child's output is passed on with the credentials it may
// repeat hidden in whole lines, however long.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "api.h"

namespace folvane::backup {

using Deadline = std::chrono::steady_clock::time_point;

// How long a writer waits for a reader that takes nothing before it drops
// the rest.
inline constexpr std::chrono::seconds kOutputStall{2};

// Writes what it can of `data` to `fd` without blocking. Returns the bytes
// written (0 when there is no room now), or -1 with errno set.
long WriteSome(int fd, std::string_view data);

// Writes all of `data` to `fd`, waiting for room until `deadline` (once
// without waiting when it has passed) and while the reader took a byte within
// kOutputStall. Returns 0, ETIMEDOUT (the rest was dropped) or the errno of
// the write that failed.
int WriteBy(int fd, std::string_view data, Deadline deadline);

// What one pipe of the child says, on its way to `Out`.
class LineRelay {
 public:
  // `out` -1 holds every line back (Held) instead of writing it. `prefix`
  // goes before each line written or held (a journal priority, or "").
  LineRelay(int out, FolvaneApi credentials, std::string prefix = "");

  // Takes a chunk read from the pipe; complete lines are made ready, and
  // the start of a line too long to hold once it is hidden.
  void Take(std::string_view chunk);
  // The pipe has ended: a last line without a newline is made ready too.
  void End();
  // Writes what is ready without blocking; false when `Out` failed (the
  // rest is dropped).
  bool Flush();
  // Past the deadline nothing more is kept for writing.
  void DropReady() { ready_.clear(); }

  // Whether lines wait for room in `Out`. At most kMaxReady bytes do: a
  // line that finds no room is dropped.
  bool Waiting() const { return out_ >= 0 && !ready_.empty(); }
  size_t Pending() const { return out_ >= 0 ? ready_.size() : 0; }
  int Out() const { return out_; }

  // The first line and the first line beginning "request: " (an abort's
  // context), both with credentials hidden; "" when there was none.
  const std::string& FirstLine() const { return first_; }
  const std::string& RequestLine() const { return request_; }
  // For `out` -1: every line, up to 64 KiB.
  const std::string& Held() const { return held_; }

 private:
  static constexpr size_t kMaxReady = size_t{256} * 1024;
  static constexpr size_t kMaxLine = 4096;
  // A longer line is passed on in pieces, each hidden with what follows it
  // up to the longest form a credential can take, so that one cut in two is
  // hidden all the same.
  static constexpr size_t kMaxPiece = size_t{64} * 1024;

  // Takes hidden text: a whole line, or a piece of one (`ends` false).
  void ready(std::string hidden, bool ends);

  int out_;
  FolvaneApi credentials_;
  std::string prefix_;
  size_t keep_;           // bytes of a long line held back until more is read
  bool midLine_ = false;  // the last text made ready was a piece of a line
  std::string partial_;   // the line still being read
  std::string ready_;     // hidden, waiting to be written
  std::string first_, request_, held_;
  bool firstSeen_ = false;
};

}  // namespace folvane::backup
