#include "panic.h"

#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

namespace folvane {
namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;  // Nothing better to do with a broken stderr.
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void Panic(std::string_view message) {
  std::string head;
  head.reserve(message.size() + 64);
  head.append("panic: ").append(message).append("\n\n");
  head.append("thread ").append(std::to_string(::syscall(SYS_gettid)));
  head.append(getpid() == ::syscall(SYS_gettid) ? " [main]:\n" : " [writer]:\n");
  writeAll(STDERR_FILENO, head);

  void* frames[64];
  int depth = ::backtrace(frames, 64);
  // Skip this function's own frame.
  if (depth > 1) ::backtrace_symbols_fd(frames + 1, depth - 1, STDERR_FILENO);

  // _exit: no destructors or atexit handlers run, so another thread cannot
  // observe half-destroyed state, and the status is 2 whoever calls it.
  ::_exit(2);
}

}  // namespace folvane
