#include "content-map-funcs.h"

#include <thread>

namespace folvane {

void Sleep(std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); }

BookMap getBookMap(FolvaneApi api, int64_t* total) {
  return collect<Book>(
      [&](int64_t n, int64_t p, BookMap& into) { return GetBooks(api, n, p, into, total); }, Sleep);
}

ChapterMap getChapterMap(FolvaneApi api, int64_t* total) {
  return collect<Chapter>(
      [&](int64_t n, int64_t p, ChapterMap& into) { return GetChapters(api, n, p, into, total); },
      Sleep);
}

PageMap getPageMap(FolvaneApi api, int64_t* total) {
  return collect<Page>(
      [&](int64_t n, int64_t p, PageMap& into) { return GetPages(api, n, p, into, total); }, Sleep);
}

}  // namespace folvane
