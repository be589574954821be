// The content maps: every book, chapter and page of the server, by id,
// collected by paging through the list operations 200 records at a time with
// a pause of half a second before every request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <type_traits>
#include <vector>

#include "api.h"

namespace folvane {

// The maps (BookMap, ChapterMap in api.h) and the PageList are ordered by id, so
// that every walk over a map (and thus the export's output) is the same from
// one run to the next.

inline constexpr int64_t kBatchSize = 200;
inline constexpr std::chrono::milliseconds kListPause{500};

using Pause = std::function<void(std::chrono::nanoseconds)>;
// Sleeps for real.
void Sleep(std::chrono::nanoseconds duration);

// A list operation: stores batch `page` of `count` records into the map (or
// the PageList) by id and returns how many records the batch held.
template <typename List>
using ListInto = std::function<int64_t(int64_t count, int64_t page, List& into)>;

// The collection procedure for one kind: pause, ask for batch 1, 2, ... as long
// as a batch holds exactly kBatchSize records. Each batch goes straight into
// the one map, in the order received, so a later record replaces an earlier
// one with the same id, as if all were listed first and indexed after.
template <typename Record, typename List = std::map<int64_t, Record>>
List collect(const std::type_identity_t<ListInto<List>>& list, const Pause& pause) {
  List byId;
  for (int64_t page = 1;; ++page) {
    pause(kListPause);
    if (list(kBatchSize, page, byId) != kBatchSize) break;
  }
  return byId;
}

// The three collectors. When `total` is given, it receives the "total" of the
// last list answer: what the server said it holds, which a server that caps
// its batches below kBatchSize makes larger than the map; kNoTotal when that
// answer gave none. When `requests` is given, the number of list requests
// made is added to it.
// `pause` takes each pause before a request.
BookMap getBookMap(FolvaneApi api, int64_t* total = nullptr, int64_t* requests = nullptr,
                   const Pause& pause = Sleep);
ChapterMap getChapterMap(FolvaneApi api, int64_t* total = nullptr, int64_t* requests = nullptr,
                         const Pause& pause = Sleep);
PageList getPageList(FolvaneApi api, int64_t* total = nullptr, int64_t* requests = nullptr,
                     const Pause& pause = Sleep);

}  // namespace folvane
