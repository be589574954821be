#include "content-map-funcs.h"

#include <sys/prctl.h>

#include <thread>

namespace folvane {

void Sleep(std::chrono::nanoseconds duration) {
  // Woken when the pause ends, not up to the default slack of 50 us later
  // that the kernel may add to let timers share a wake-up: a night of
  // thousands of pages would pay that on every one of them.
  static thread_local const bool kPrecise = ::prctl(PR_SET_TIMERSLACK, 1UL) == 0;
  static_cast<void>(kPrecise);
  std::this_thread::sleep_for(duration);
}

namespace {

void countRequest(int64_t* requests) {
  if (requests != nullptr) ++*requests;
}

}  // namespace

BookMap getBookMap(FolvaneApi api, int64_t* total, int64_t* requests, const Pause& pause) {
  return collect<Book>(
      [&](int64_t n, int64_t p, BookMap& into) {
        countRequest(requests);
        return GetBooks(api, n, p, into, total);
      },
      pause);
}

ChapterMap getChapterMap(FolvaneApi api, int64_t* total, int64_t* requests, const Pause& pause) {
  return collect<Chapter>(
      [&](int64_t n, int64_t p, ChapterMap& into) {
        countRequest(requests);
        return GetChapters(api, n, p, into, total);
      },
      pause);
}

PageList getPageList(FolvaneApi api, int64_t* total, int64_t* requests, const Pause& pause) {
  return collect<Page, PageList>(
      [&](int64_t n, int64_t p, PageList& into) {
        countRequest(requests);
        return GetPages(api, n, p, into, total);
      },
      pause);
}

}  // namespace folvane
