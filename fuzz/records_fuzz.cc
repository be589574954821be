// A "data" array decoded as each of the three records: the books, chapters
// and pages of the list answers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api.h"
#include "fuzz_check.h"
#include "json.h"

namespace {

using folvane::fuzz::Check;
using folvane::fuzz::IsUtf8;

void checkStrings(const folvane::Book& b) {
  Check(IsUtf8(b.Name) && IsUtf8(b.Slug) && IsUtf8(b.Description), "Book: not UTF-8");
}
void checkStrings(const folvane::Chapter& c) {
  Check(IsUtf8(c.Name) && IsUtf8(c.Slug) && IsUtf8(c.Description) && IsUtf8(c.CreatedAt),
        "Chapter: not UTF-8");
}
void checkStrings(const folvane::Page& p) {
  Check(IsUtf8(p.Name) && IsUtf8(p.Slug) && IsUtf8(p.Html) && IsUtf8(p.Markdown),
        "Page: not UTF-8");
}

template <typename Record>
void decodeAs(std::string_view data, const std::string& syntax) {
  std::vector<Record> out;
  const std::string err = folvane::decodeRecords(data, out);
  folvane::fuzz::CheckDecodeMessage(syntax, err);
  if (!syntax.empty()) Check(out.empty(), "records decoded from a malformed document");
  for (const Record& r : out) checkStrings(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string syntax = folvane::json::CheckSyntax(text);
  decodeAs<folvane::Book>(text, syntax);
  decodeAs<folvane::Chapter>(text, syntax);
  decodeAs<folvane::Page>(text, syntax);
  return 0;
}
