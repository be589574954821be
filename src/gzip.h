// Inflation of a gzip-encoded answer body, whole, in memory. A body that is
// not a complete gzip stream comes back as a cause for the caller; nothing
// here aborts.
#pragma once

#include <string>
#include <string_view>

namespace folvane {

// Inflates a gzip body (one or more members) into `out`. Returns "" or the
// cause: a stream cut short, a bad CRC or length, or bytes after a member that
// do not start another one. An empty body inflates to empty.
[[nodiscard]] std::string InflateGzip(std::string_view compressed, std::string& out);

}  // namespace folvane
