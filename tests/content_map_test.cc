/*
 * Runs collect against a scripted server instead of a real one. Script hands it two callbacks, one
 * to list a batch and one to pause, and both write to the same log, so a test can check their
 * order as well as their number.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "content-map-funcs.h"

namespace folvane {
namespace {

struct Rec {
  int64_t Id = 0;
  std::string Tag;
};

// A fake list operation over scripted batches that records every call and
// every pause in the order they happened.
struct Script {
  std::vector<std::vector<Rec>> batches;
  std::vector<std::string> log;

  std::map<int64_t, Rec> run() {
    return collect<Rec>(
        [&](int64_t count, int64_t page, std::map<int64_t, Rec>& into) {
          log.push_back("list " + std::to_string(count) + " " + std::to_string(page));
          size_t i = static_cast<size_t>(page - 1);
          // Past the end of the script the server has nothing more to give. The braces give both
          // returns one type, which the lambda's deduced return type requires.
          if (i >= batches.size()) return int64_t{0};
          for (const Rec& r : batches[i]) into.insert_or_assign(r.Id, r);
          // Reports the batch's size, not how much the map grew, as an id seen before adds no
          // entry.
          return static_cast<int64_t>(batches[i].size());
        },
        [&](std::chrono::nanoseconds d) {
          log.push_back("pause " + std::to_string(d.count() / 1000000) + "ms");
        });
  }
};

std::vector<Rec> ids(int64_t from, int64_t n) {
  std::vector<Rec> out;
  for (int64_t i = 0; i < n; ++i) out.push_back({from + i, "first"});
  return out;
}

TEST(CollectTest, PausesBeforeEveryRequestAndStopsAfterAShortBatch) {
  struct {
    const char* name;
    // Only a batch of exactly 200 leads to another request, so {200} needs a second, empty one to
    // end.
    std::vector<size_t> sizes;
    size_t requests;
  } cases[] = {
      {"empty server", {0}, 1},
      {"exactly one batch", {200}, 2},
      {"401 records", {200, 200, 1}, 3},
      {"lower server cap", {50}, 1},
      {"oversized batch ends it", {250}, 1},
  };
  for (const auto& c : cases) {
    Script s;
    // Ids run on across batches, so next - 1 is the number of distinct records.
    int64_t next = 1;
    for (size_t n : c.sizes) {
      s.batches.push_back(ids(next, static_cast<int64_t>(n)));
      next += static_cast<int64_t>(n);
    }
    auto map = s.run();
    std::vector<std::string> want;
    for (size_t i = 1; i <= c.requests; ++i) {
      want.push_back("pause 500ms");
      want.push_back("list 200 " + std::to_string(i));
    }
    EXPECT_EQ(s.log, want) << c.name;
    EXPECT_EQ(map.size(), static_cast<size_t>(next - 1)) << c.name;
  }
}

TEST(CollectTest, LaterRecordWithTheSameIdWins) {
  Script s;
  s.batches.push_back(ids(1, 200));
  s.batches.push_back({{7, "moved"}, {201, "new"}});
  auto map = s.run();
  // 200 and 2 records make 201 entries, because id 7 comes twice.
  EXPECT_EQ(map.size(), 201u);
  EXPECT_EQ(map.at(7).Tag, "moved");
  EXPECT_EQ(map.at(201).Tag, "new");
}

}  // namespace
}  // namespace folvane
