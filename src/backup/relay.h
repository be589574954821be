// Output that never holds a night past its deadline: the supervisor's own
// lines and the export child's output are written to standard output and
// standard error without ever blocking (a pipe that nobody reads, a stopped
// terminal), waiting for room only until a deadline; what does not fit by
// then is dropped. The child's output is passed on whole lines at a time,
// with the credentials it may repeat hidden.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "api.h"

namespace folvane::backup {

using Deadline = std::chrono::steady_clock::time_point;

// Writes what it can of `data` to `fd` without blocking. Returns the bytes
// written (0 when there is no room now), or -1 with errno set.
long WriteSome(int fd, std::string_view data);

// Writes all of `data` to `fd`, waiting for room until `deadline` (once
// without waiting when it has passed). Returns 0, ETIMEDOUT (the rest was
// dropped) or the errno of the write that failed.
int WriteBy(int fd, std::string_view data, Deadline deadline);

// What one pipe of the child says, on its way to `Out`.
class LineRelay {
 public:
  // `out` -1 holds every line back (Held) instead of writing it. `prefix`
  // goes before each line written or held (a journal priority, or "").
  LineRelay(int out, FolvaneApi credentials, std::string prefix = "")
      : out_(out), credentials_(std::move(credentials)), prefix_(std::move(prefix)) {}

  // Takes a chunk read from the pipe; complete lines are made ready.
  void Take(std::string_view chunk);
  // The pipe has ended: a last line without a newline is made ready too.
  void End();
  // Writes what is ready without blocking; false when `Out` failed (the
  // rest is dropped).
  bool Flush();
  // Past the deadline nothing more is kept for writing.
  void DropReady() { ready_.clear(); }

  // Whether lines wait for room in `Out`; the child's pipe is not read while
  // too many do, so that a slow reader slows the export instead of filling
  // memory.
  bool Waiting() const { return out_ >= 0 && !ready_.empty(); }
  bool Full() const { return ready_.size() >= kMaxReady; }
  int Out() const { return out_; }

  // The first line and the first line beginning "request: " (an abort's
  // context), both with credentials hidden; "" when there was none.
  const std::string& FirstLine() const { return first_; }
  const std::string& RequestLine() const { return request_; }
  // For `out` -1: every line, up to 64 KiB.
  const std::string& Held() const { return held_; }

 private:
  static constexpr size_t kMaxReady = size_t{64} * 1024;
  static constexpr size_t kMaxLine = 4096;

  void ready(std::string line);

  int out_;
  FolvaneApi credentials_;
  std::string prefix_;
  std::string partial_;  // the line still being read
  std::string ready_;    // hidden, waiting to be written
  std::string first_, request_, held_;
  bool firstSeen_ = false;
};

}  // namespace folvane::backup
