#include "content-map-funcs.h"

#include <thread>

namespace folvane {

void Sleep(std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); }

namespace {

void countRequest(int64_t* requests) {
  if (requests != nullptr) ++*requests;
}

}  // namespace

BookMap getBookMap(FolvaneApi api, int64_t* total, int64_t* requests) {
  return collect<Book>(
      [&](int64_t n, int64_t p, BookMap& into) {
        countRequest(requests);
        return GetBooks(api, n, p, into, total);
      },
      Sleep);
}

ChapterMap getChapterMap(FolvaneApi api, int64_t* total, int64_t* requests) {
  return collect<Chapter>(
      [&](int64_t n, int64_t p, ChapterMap& into) {
        countRequest(requests);
        return GetChapters(api, n, p, into, total);
      },
      Sleep);
}

PageList getPageList(FolvaneApi api, int64_t* total, int64_t* requests) {
  return collect<Page, PageList>(
      [&](int64_t n, int64_t p, PageList& into) {
        countRequest(requests);
        return GetPages(api, n, p, into, total);
      },
      Sleep);
}

}  // namespace folvane
