/*
 * Gives each snapshot a bit mask of the rules that keep it, then prunes those whose mask stays 0.
 * RetentionReasons builds the masks index for index with its input, and SnapshotsToPrune merely
 * filters them. The counted rules walk from the back, so the list must come oldest promotion
 * first. No state outlives a call.
 */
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
                      unsigned bit, std::vector<unsigned>& kept) {
  std::set<std::string> held;
  // A count of 0 ends the walk before it marks anything; an empty list does too.
  for (size_t i = ordered.size(); i-- > 0 && static_cast<int>(held.size()) < count;) {
    // Only a new period uses up the count: with 2 days, Monday 03:00, Tuesday 03:00 and Tuesday
    // 15:00 keep Tuesday 15:00 and Monday 03:00.
    if (held.insert(periodOf(ordered[i].Promoted, format)).second) kept[i] |= bit;
  }
}

}  // namespace

std::vector<unsigned> RetentionReasons(const std::vector<HistoryEntry>& ordered,
                                       const RetentionRules& rules,
                                       const std::vector<std::string>& pinned,
                                       const std::vector<std::string>& protect) {
  std::vector<unsigned> kept(ordered.size(), 0);
  for (size_t i = ordered.size(), n = 0; i-- > 0 && n < static_cast<size_t>(rules.Keep); ++n) {
    kept[i] |= kKeptNewest;
  }
  // Tiers ignore bits already set, so they overlap rather than add up: with all four counts above
  // 0, the newest snapshot gets 1|2|4|8 = 15.
  keepNewestOfEach(ordered, rules.Daily, "%Y-%m-%d", kKeptDaily, kept);
  keepNewestOfEach(ordered, rules.Weekly, "%G-W%V", kKeptWeekly, kept);
  keepNewestOfEach(ordered, rules.Monthly, "%Y-%m", kKeptMonthly, kept);
  auto listed = [](const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  for (size_t i = 0; i < ordered.size(); ++i) {
    // A name that matches no snapshot has no effect.
    if (listed(pinned, ordered[i].Name)) kept[i] |= kKeptPinned;
    if (listed(protect, ordered[i].Name)) kept[i] |= kKeptProtected;
  }
  return kept;
}

std::string_view KeptByWord(KeptBy rule) {
  switch (rule) {
    case kKeptNewest:
      return "newest";
    case kKeptDaily:
      return "daily";
    case kKeptWeekly:
      return "weekly";
    case kKeptMonthly:
      return "monthly";
    case kKeptPinned:
      return "pinned";
    case kKeptProtected:
      return "current";
  }
  // Reached for 0 or a combined mask such as 3, so pass one bit at a time.
  return "";
}

std::vector<std::string> SnapshotsToPrune(const std::vector<HistoryEntry>& ordered,
                                          const RetentionRules& rules,
                                          const std::vector<std::string>& pinned,
                                          const std::vector<std::string>& protect) {
  std::vector<unsigned> kept = RetentionReasons(ordered, rules, pinned, protect);
  std::vector<std::string> out;
  for (size_t i = 0; i < ordered.size(); ++i) {
    if (kept[i] == 0) out.push_back(ordered[i].Name);
  }
  return out;
}

}  // namespace folvane::backup
