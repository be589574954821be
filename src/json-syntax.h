// The JSON reader's first pass: the syntax check of a whole document, which
// may also note where its long values are so that the decoder (json-decode.cc)
// can jump over them. Used by the decoder only; other callers have
// CheckSyntax in json.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace folvane::json {

// Where a long string's quotes or a long container's brackets are, noted by
// the syntax check so that the decoder need not scan such a value once more
// to find its end (a page's HTML, a list's "data" array). Shorter values are
// found again, cheaply, while in cache.
struct LongValue {
  size_t open;   // offset of the opening quote or bracket
  size_t close;  // offset of the closing one
};

// The length from which a value counts as long.
inline constexpr size_t kLongValue = 4096;

// Checks the syntax of the whole of `text` like CheckSyntax and, when it
// passes, fills `longValues` with the document's long strings and the long
// containers of its first three levels (the ones the decoder skips or keeps
// raw), sorted by `open`. Returns "" or the message of the first error; on an
// error `longValues` holds nothing of use.
[[nodiscard]] std::string checkSyntaxNotingLongValues(std::string_view text,
                                                      std::vector<LongValue>& longValues);

}  // namespace folvane::json
