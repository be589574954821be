#include "backup/retention.h"

#include <algorithm>
#include <ctime>
#include <set>

namespace folvane::backup {
namespace {

// The UTC period of `when` in strftime's `format`: "%Y-%m-%d" a day,
// "%G-W%V" an ISO week (its year is the week's, not the day's), "%Y-%m" a month.
std::string periodOf(std::time_t when, const char* format) {
  struct tm tm;
  ::gmtime_r(&when, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// Keeps, walking back from the newest, the first snapshot of each period
// until `count` periods are held.
void keepNewestOfEach(const std::vector<HistoryEntry>& ordered, int count, const char* format,
                      std::vector<bool>& kept) {
  std::set<std::string> held;
  for (size_t i = ordered.size(); i-- > 0 && static_cast<int>(held.size()) < count;) {
    if (held.insert(periodOf(ordered[i].Promoted, format)).second) kept[i] = true;
  }
}

}  // namespace

std::vector<std::string> SnapshotsToPrune(const std::vector<HistoryEntry>& ordered,
                                          const RetentionRules& rules,
                                          const std::vector<std::string>& pinned,
                                          const std::vector<std::string>& protect) {
  std::vector<bool> kept(ordered.size(), false);
  for (size_t i = ordered.size(), n = 0; i-- > 0 && n < static_cast<size_t>(rules.Keep); ++n) {
    kept[i] = true;
  }
  keepNewestOfEach(ordered, rules.Daily, "%Y-%m-%d", kept);
  keepNewestOfEach(ordered, rules.Weekly, "%G-W%V", kept);
  keepNewestOfEach(ordered, rules.Monthly, "%Y-%m", kept);
  auto listed = [](const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  std::vector<std::string> out;
  for (size_t i = 0; i < ordered.size(); ++i) {
    const std::string& name = ordered[i].Name;
    if (!kept[i] && !listed(pinned, name) && !listed(protect, name)) out.push_back(name);
  }
  return out;
}

}  // namespace folvane::backup
