// Inflation of a gzip-encoded answer body, whole, in memory, and the rule by
// which an answer body grows, inflated or as received: never past a limit,
// and never allocated beyond it. A body that is not a complete gzip stream, or
// that inflates past the limit, comes back as a cause for the caller; nothing
// here aborts.
#pragma once

#include <cstddef>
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

}  // namespace folvane
