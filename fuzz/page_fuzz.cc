// The answer for one page, decoded in full (HTML and Markdown included).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api.h"
#include "fuzz_check.h"
#include "json.h"

// Puts the same bytes through the syntax check and the page decoding, and compares the two
// messages before looking at the record.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace folvane;
  using namespace folvane::fuzz;
  std::string_view body(reinterpret_cast<const char*>(data), size);

  const std::string syntax = json::CheckSyntax(body);
  Page page;
  const std::string err = decodePage(body, page);
  CheckDecodeMessage(syntax, err);
  // Tests the syntax message, not `err`: a well-formed document refused for a type mismatch goes
  // on to the checks below, so they must hold for a partly filled page too.
  if (!syntax.empty()) {
    Check(page.Id == 0 && page.Html.empty() && page.Markdown.empty(),
          "a malformed page answer changed the page");
    return 0;
  }
  Check(IsUtf8(page.Name) && IsUtf8(page.Slug) && IsUtf8(page.Html) && IsUtf8(page.Markdown),
        "a decoded string is not UTF-8");
  Check(page.CreatedAt.Nanos >= 0 && page.CreatedAt.Nanos <= 999999999 &&
            page.UpdatedAt.Nanos >= 0 && page.UpdatedAt.Nanos <= 999999999,
        "nanoseconds out of range");
  return 0;
}
