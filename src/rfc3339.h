// RFC 3339 timestamps as the wiki server sends them. The check is strict about
// the form (upper-case "T" and "Z", a day that exists, no leap second) and
// lenient where servers are known to differ (a one-digit hour, a fraction of
// any length after "." or ",").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace folvane {

// An instant. The zero value is the zero instant (0001-01-01T00:00:00Z), which
// is what an absent or null timestamp decodes to.
struct Timestamp {
  int64_t Seconds = 0;        // since 0001-01-01T00:00:00Z, in UTC
  int32_t Nanos = 0;          // 0..999999999; digits past the ninth are dropped
  int32_t OffsetSeconds = 0;  // the offset the text was written in
  bool operator==(const Timestamp&) const = default;
};

// Parses `text` (the raw characters, no JSON escapes). Returns nothing when
// the text is not a timestamp of the accepted form.
std::optional<Timestamp> ParseRfc3339(std::string_view text);

// The one text of `t` in the offset it was written in, with all nine digits
// of the fraction: "2024-01-02T03:04:05.120000000Z", "...+01:00". Two
// timestamps have the same text exactly when they are equal, and the text
// parses back to `t`.
// REQUIRES: `t` came from ParseRfc3339, or is the zero Timestamp.
std::string FormatRfc3339(const Timestamp& t);

}  // namespace folvane
