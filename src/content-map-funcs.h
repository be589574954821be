// The content maps: every book, chapter and page of the server, by id,
// collected by paging through the list operations 200 records at a time with
// a pause of half a second before every request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "api.h"

namespace folvane {

// Ordered by id, so that every walk over a map (and thus the export's output)
// is the same from one run to the next.
using BookMap = std::map<int64_t, Book>;
using ChapterMap = std::map<int64_t, Chapter>;
using PageMap = std::map<int64_t, Page>;

inline constexpr int64_t kBatchSize = 200;
inline constexpr std::chrono::milliseconds kListPause{500};

using Pause = std::function<void(std::chrono::nanoseconds)>;
// Sleeps for real.
void Sleep(std::chrono::nanoseconds duration);

// The collection procedure for one kind: pause, ask for batch 1, 2, ... as long
// as a batch holds exactly kBatchSize records, then index the records in the
// order received, a later record replacing an earlier one with the same id.
template <typename Record>
std::map<int64_t, Record> collect(
    const std::function<std::vector<Record>(int64_t count, int64_t page)>& list,
    const Pause& pause) {
  std::vector<Record> all;
  for (int64_t page = 1;; ++page) {
    pause(kListPause);
    std::vector<Record> batch = list(kBatchSize, page);
    bool full = static_cast<int64_t>(batch.size()) == kBatchSize;
    all.insert(all.end(), std::make_move_iterator(batch.begin()),
               std::make_move_iterator(batch.end()));
    if (!full) break;
  }
  std::map<int64_t, Record> byId;
  for (Record& record : all) byId.insert_or_assign(record.Id, std::move(record));
  return byId;
}

// The three collectors. When `total` is given, it receives the "total" of the
// last list answer: what the server said it holds, which a server that caps
// its batches below kBatchSize makes larger than the map.
BookMap getBookMap(FolvaneApi api, int64_t* total = nullptr);
ChapterMap getChapterMap(FolvaneApi api, int64_t* total = nullptr);
PageMap getPageMap(FolvaneApi api, int64_t* total = nullptr);

}  // namespace folvane
