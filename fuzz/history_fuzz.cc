// The reader of the destination's history on any text: an accepted history
// is written back to a text that reads as the same history, and ordering,
// pinning and forgetting keep its rules (each name once, pins sorted).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backup/history.h"
#include "backup/snapshots.h"
#include "fuzz_check.h"

namespace {

using folvane::backup::History;
using folvane::backup::HistoryEntry;
using folvane::fuzz::Check;

std::string dump(const History& h) {
  std::string out;
  for (const HistoryEntry& e : h.Promoted) {
    out += e.Name + " " + std::to_string(e.Promoted) + " " + std::to_string(e.Files) +
           (e.AcceptedShrink ? " a\n" : "\n");
  }
  for (const std::string& pin : h.Pins) out += "pin " + pin + "\n";
  return out;
}

void checkRules(const History& h) {
  std::set<std::string> names;
  for (const HistoryEntry& e : h.Promoted) {
    Check(folvane::backup::IsSnapshotName(e.Name), "a promoted name that is no snapshot's", e.Name);
    Check(names.insert(e.Name).second, "a snapshot promoted twice", e.Name);
    Check(e.Files >= 0 && e.Promoted >= 0, "a negative time or count", e.Name);
  }
  Check(std::adjacent_find(h.Pins.begin(), h.Pins.end(), std::greater_equal<>()) == h.Pins.end(),
        "pins not sorted or repeated");
  for (const std::string& pin : h.Pins) {
    Check(folvane::backup::IsSnapshotName(pin), "a pin that is no snapshot's", pin);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace folvane::backup;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  History h;
  const std::string err = ParseHistory(text, "h", h);
  if (!err.empty()) {
    Check(err.starts_with("h:"), "a message that names no line", err);
    Check(h.Promoted.empty() && h.Pins.empty(), "a refused history left something read");
    return 0;
  }
  checkRules(h);
  History again;
  const std::string text2 = HistoryText(h);
  Check(ParseHistory(text2, "h", again).empty(), "the written history is refused", text2);
  Check(dump(again) == dump(h), "the written history reads otherwise", text2);

  // Half the names are on disk, in the order the text gave them.
  std::vector<std::string> onDisk;
  for (size_t i = 0; i < h.Promoted.size(); i += 2) onDisk.push_back(h.Promoted[i].Name);
  for (const std::string& pin : h.Pins) onDisk.push_back(pin);
  std::sort(onDisk.begin(), onDisk.end());
  onDisk.erase(std::unique(onDisk.begin(), onDisk.end()), onDisk.end());
  const std::vector<HistoryEntry> ordered = OrderSnapshots(h, onDisk);
  Check(ordered.size() == onDisk.size(), "ordering lost or added snapshots");
  if (const HistoryEntry* largest = LargestSinceAcceptedShrink(ordered)) {
    Check(std::any_of(ordered.begin(), ordered.end(),
                      [&](const HistoryEntry& e) { return &e == largest; }),
          "the largest is none of the snapshots");
  }
  ForgetMissing(h, onDisk);
  // A run pins or unpins one snapshot: a few of them here, the first, the
  // middle and the last.
  std::set<std::string> some;
  if (!onDisk.empty()) some = {onDisk.front(), onDisk[onDisk.size() / 2], onDisk.back()};
  for (const std::string& name : some) {
    if (IsPinned(h, name)) {
      Check(Unpin(h, name) && !IsPinned(h, name), "a pin that cannot be taken off", name);
    } else {
      Pin(h, name);
      Check(IsPinned(h, name), "a pin that did not hold", name);
    }
  }
  if (!onDisk.empty()) RecordPromotion(h, {onDisk.front(), 1, 2, true});
  checkRules(h);
  Check(ParseHistory(HistoryText(h), "h", again).empty(), "a changed history is refused");
  return 0;
}
