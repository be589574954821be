// A "data" array decoded as each of the three records: the books, chapters
// and pages of the list answers.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "api.h"
#include "fuzz_check.h"
#include "json.h"

namespace {

using folvane::fuzz::Check;
using folvane::fuzz::IsUtf8;

// A page's content fields are checked for their type and not kept in list
// records; a book's or chapter's description is kept.
void checkStrings(const folvane::Book& b) {
  Check(IsUtf8(b.Name) && IsUtf8(b.Slug) && IsUtf8(b.Description), "Book: not UTF-8");
}
void checkStrings(const folvane::Chapter& c) {
  Check(IsUtf8(c.Name) && IsUtf8(c.Slug) && IsUtf8(c.CreatedAt) && IsUtf8(c.Description),
        "Chapter: not UTF-8");
}
void checkStrings(const folvane::Page& p) {
  Check(IsUtf8(p.Name) && IsUtf8(p.Slug) && p.Html.empty() && p.Markdown.empty(),
        "Page: not UTF-8 or kept");
}

template <typename Record>
void decodeAs(std::string_view data, const std::string& syntax) {
  std::map<int64_t, Record> out;
  int64_t count = 0;
  const std::string err = folvane::decodeRecords(data, out, count);
  folvane::fuzz::CheckDecodeMessage(syntax, err);
  if (!syntax.empty())
    Check(out.empty() && count == 0, "records decoded from a malformed document");
  Check(out.size() <= static_cast<size_t>(count), "more records than elements");
  for (const auto& [id, r] : out) {
    Check(r.Id == id, "a record under another id");
    checkStrings(r);
  }
}

// The export keeps the pages in a PageList: the same records as the map's,
// in the same order, and the same message.
void samePages(std::string_view data) {
  std::map<int64_t, folvane::Page> map;
  folvane::PageList list;
  int64_t mapCount = 0, listCount = 0;
  Check(
      folvane::decodeRecords(data, map, mapCount) == folvane::decodeRecords(data, list, listCount),
      "PageList: another message");
  Check(mapCount == listCount && map.size() == list.size(), "PageList: another count");
  auto l = list.begin();
  for (const auto& [id, p] : map) {
    Check(l->Id == id && l->BookId == p.BookId && l->ChapterId == p.ChapterId &&
              l->Name() == p.Name && l->Slug() == p.Slug && l->Priority == p.Priority &&
              l->UpdatedAt == p.UpdatedAt && l->RevisionCount == p.RevisionCount &&
              l->Draft == p.Draft && l->Template == p.Template,
          "PageList: another record");
    ++l;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string syntax = folvane::json::CheckSyntax(text);
  decodeAs<folvane::Book>(text, syntax);
  decodeAs<folvane::Chapter>(text, syntax);
  decodeAs<folvane::Page>(text, syntax);
  samePages(text);
  return 0;
}
