#include "content-map-funcs.h"

#include <thread>

namespace folvane {

void Sleep(std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); }

BookMap getBookMap(FolvaneApi api) {
  return collect<Book>([&](int64_t n, int64_t p) { return GetBooks(api, n, p); }, Sleep);
}

ChapterMap getChapterMap(FolvaneApi api) {
  return collect<Chapter>([&](int64_t n, int64_t p) { return GetChapters(api, n, p); }, Sleep);
}

PageMap getPageMap(FolvaneApi api) {
  return collect<Page>([&](int64_t n, int64_t p) { return GetPages(api, n, p); }, Sleep);
}

}  // namespace folvane
