// Inflation of a gzip-encoded answer body, whole, in memory, and the rule by
// which an answer body grows, inflated or as received: never past a limit,
// and never allocated beyond it. A body that is not a complete gzip stream, or
// that inflates past the limit, comes back as a cause for the caller. And
// the deflating of a large text into one gzip member on several threads (the
// backup's manifests), whose failures come back as an errno. Nothing here
// aborts.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <string>
#include <string_view>

namespace folvane {

// Inflates a gzip body (one or more members) into `out`, which may grow to
// `limit` bytes and no further. Returns "" or the cause: a stream cut short, a
// bad CRC or length, bytes after a member that do not start another one, or
// more output than the limit ("gzip: the body inflates to more than 1 GiB"),
// found as soon as it is produced. An empty body inflates to empty.
[[nodiscard]] std::string InflateGzip(std::string_view compressed, size_t limit, std::string& out);

// Appends `data` to `s` unless that would take it past `limit` bytes, and
// tells which. The string grows to powers of two and is never allocated
// beyond the limit. With a limit that is a power of two, the largest copy made
// in growing is half the limit, so the peak stays at the limit, not twice it.
[[nodiscard]] bool AppendWithin(std::string& s, std::string_view data, size_t limit);

// Deflates a text handed over a piece at a time into one gzip member at
// zlib's level 6, each piece on a thread of its own, up to `threads` at once:
// a piece is primed with the 32 KiB of text before it (what a single stream
// would still refer back to) and ends with a sync flush, so that the pieces'
// deflate blocks join into one stream that any gzip reader reads, as small
// as a single stream within a few bytes a piece. The compressed bytes go to
// `out` (which returns 0 or an errno) in order, as each piece is done.
class ParallelGzip {
 public:
  ParallelGzip(std::function<int(std::string_view)> out, size_t threads);
  ParallelGzip(const ParallelGzip&) = delete;
  ParallelGzip& operator=(const ParallelGzip&) = delete;
  ~ParallelGzip();  // waits for the pieces still being deflated

  // Takes the next piece of text; `last` ends the member. Returns 0 or an
  // errno: the first that `out` gave, ENOMEM when zlib could not start, EIO
  // when it failed. REQUIRES: not called again after `last` or an error.
  int write(std::string piece, bool last);

 private:
  struct Deflated {
    std::string Bytes;  // "" when zlib failed
    unsigned long Crc = 0;
    size_t Size = 0;
  };
  int writeOldest();

  std::function<int(std::string_view)> out_;
  size_t threads_;
  std::deque<std::future<Deflated>> pieces_;  // oldest first
  std::string window_;                        // the last 32 KiB of text handed over
  unsigned long crc_ = 0;
  size_t size_ = 0;  // of the text, modulo 2^32 once written
  bool started_ = false;
};

}  // namespace folvane
