// A list answer as the client takes it: the envelope, then its "data" text as
// the array of page records.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api.h"
#include "fuzz_check.h"
#include "json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace folvane;
  using namespace folvane::fuzz;
  std::string_view body(reinterpret_cast<const char*>(data), size);

  const std::string syntax = json::CheckSyntax(body);
  ListResponse envelope;
  const std::string err = decodeListResponse(body, envelope);
  CheckDecodeMessage(syntax, err);
  if (!err.empty()) return 0;

  // "data" is kept raw: absent leaves it empty, anything else is a whole
  // document that the records decoding takes from there.
  if (!envelope.Data.Text.empty()) {
    Check(json::CheckSyntax(envelope.Data.Text).empty(), "\"data\" is not JSON",
          envelope.Data.Text);
  }
  PageMap pages;
  int64_t count = 0;
  const std::string records = decodeRecords(envelope.Data.Text, pages, count);
  CheckDecodeMessage(json::CheckSyntax(envelope.Data.Text), records);
  Check(pages.size() <= static_cast<size_t>(count), "more records than elements");
  for (const auto& [id, p] : pages) {
    Check(p.Id == id, "a record under another id");
    Check(IsUtf8(p.Name) && IsUtf8(p.Slug), "a decoded string is not UTF-8");
    Check(p.Html.empty() && p.Markdown.empty(), "a list record kept its content");
  }
  return 0;
}
