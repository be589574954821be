// The titles' reader on any text, as a damaged or forged file beside a
// snapshot may hold: the text read from memory and from a file must give the
// same outcome (a file in gzip's form that of the text it inflates to), and
// titles accepted are exactly what their writer gives for what was read.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backup/titles.h"
#include "fuzz_check.h"
#include "gzip.h"

namespace {

using folvane::backup::Titles;
using folvane::fuzz::Check;

// A file of its own for the whole run, rewritten for each input.
const std::string& scratchFile() {
  static const std::string path = folvane::fuzz::ScratchFile("t.titles");
  return path;
}

template <typename Records>
bool ascending(const Records& records) {
  for (size_t i = 1; i < records.size(); ++i) {
    if (records[i - 1].Id >= records[i].Id) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace folvane::backup;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  Titles parsed;
  const std::string err = ParseTitles(text, parsed);
  folvane::fuzz::WriteScratch(scratchFile(), text);
  Titles read;
  bool found = false;
  const std::string readErr = ReadTitles(scratchFile(), read, found);
  Check(found, "a titles file not found");
  // A file in gzip's form is read inflated: its outcome is that of the text
  // it inflates to, and the text itself is fuzzed as text.
  if (text.starts_with("\x1f\x8b")) {
    std::string inflated;
    Titles fromInflated;
    if (!folvane::InflateGzip(text, size_t{256} << 20, inflated).empty()) {
      Check(!readErr.empty() && read.Pages.empty(), "damaged compressed titles read");
    } else {
      const std::string why = ParseTitles(inflated, fromInflated);
      Check(readErr == (why.empty() ? "" : "titles \"" + scratchFile() + "\", " + why),
            "the compressed file and its text read differently", readErr + " / " + why);
      Check(TitlesText(read) == TitlesText(fromInflated), "compressed titles read otherwise");
    }
    return 0;
  }
  Check(readErr == (err.empty() ? "" : "titles \"" + scratchFile() + "\", " + err),
        "the file and the text read differently", readErr + " / " + err);
  if (!err.empty()) {
    Check(parsed.Books.empty() && parsed.Chapters.empty() && parsed.Pages.empty() &&
              read.Pages.empty(),
          "refused titles left something read");
    Check(err.starts_with("line "), "a message of no known form", err);
    return 0;
  }
  Check(TitlesText(read) == TitlesText(parsed), "the file and the text gave other titles");
  // Accepted means written so: nothing was read that the text does not say.
  Check(TitlesText(parsed) == text, "accepted titles are not their writer's text");
  Check(ascending(parsed.Books) && ascending(parsed.Chapters) && ascending(parsed.Pages),
        "titles out of order");
  for (const PageTitle& p : parsed.Pages) {
    Check(p.Id > 0 && FindPageTitle(parsed, p.Id) == &p, "a page not found by its id");
  }
  return 0;
}
