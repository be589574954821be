#include "content-map-funcs.h"

#include <thread>

namespace folvane {

void Sleep(std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); }

BookMap getBookMap(FolvaneApi api) {
  return collect<Book>(
      [&](int64_t n, int64_t p, BookMap& into) { return GetBooks(api, n, p, into); }, Sleep);
}

ChapterMap getChapterMap(FolvaneApi api) {
  return collect<Chapter>(
      [&](int64_t n, int64_t p, ChapterMap& into) { return GetChapters(api, n, p, into); }, Sleep);
}

PageMap getPageMap(FolvaneApi api) {
  return collect<Page>(
      [&](int64_t n, int64_t p, PageMap& into) { return GetPages(api, n, p, into); }, Sleep);
}

}  // namespace folvane
