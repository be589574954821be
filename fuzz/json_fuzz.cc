// The JSON reader on any bytes: the syntax check, then the decoding of one
// object into a record with a field of every kind.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "json.h"

namespace folvane::fuzz {
namespace {

struct Rec {
  int64_t Id = 0;
  std::string Name;
  bool Draft = false;
  Timestamp CreatedAt;
  json::RawJson Data;
  std::string Slug;
};

void checkTimestamp(const Timestamp& t) {
  Check(t.Nanos >= 0 && t.Nanos <= 999999999, "nanoseconds out of range");
  Check(t.OffsetSeconds > -86400 && t.OffsetSeconds < 86400, "offset out of range");
}

}  // namespace
}  // namespace folvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace folvane;
  using namespace folvane::fuzz;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string syntax = json::CheckSyntax(text);

  Rec r;
  const json::Field fields[] = {
      {"id", &r.Id},     {"name", &r.Name}, {"draft", &r.Draft}, {"created_at", &r.CreatedAt},
      {"data", &r.Data}, {"slug", &r.Slug},
  };
  const std::string decoded = json::DecodeObject(text, "Rec", fields);
  CheckDecodeMessage(syntax, decoded);

  if (!syntax.empty()) {
    // Nothing of a malformed document is used.
    Check(r.Id == 0 && r.Name.empty() && !r.Draft && r.CreatedAt == Timestamp{} &&
              r.Data.Text.empty() && r.Slug.empty(),
          "a malformed document changed the record");
    return 0;
  }
  Check(IsUtf8(r.Name) && IsUtf8(r.Slug), "a decoded string is not UTF-8");
  checkTimestamp(r.CreatedAt);
  if (!r.Data.Text.empty()) {
    // A member kept raw is itself a whole document.
    Check(json::CheckSyntax(r.Data.Text).empty(), "raw member text is not JSON", r.Data.Text);
  }

  // The same document one level deeper is still well-formed, unless that
  // passes the nesting limit.
  std::string wrapped;
  wrapped.reserve(text.size() + 2);
  wrapped.append("[").append(text).append("]");
  const std::string deeper = json::CheckSyntax(wrapped);
  Check(deeper.empty() || deeper.starts_with("nesting deeper than "),
        "a well-formed value is refused inside an array", deeper);
  return 0;
}
