#include "panic.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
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

// "binary(_ZN7folvane4MainEiPPc+0x17fc) [0x...]" -> "folvane::Main(int, char**)+0x17fc".
std::string demangled(const std::string& frame) {
  size_t open = frame.find('(');
  size_t plus = frame.find('+', open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return frame;
  std::string mangled = frame.substr(open + 1, plus - open - 1);
  int status = 0;
  char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || name == nullptr) return frame;
  size_t close = frame.find(')', plus);
  std::string out =
      name + frame.substr(plus, close == std::string::npos ? std::string::npos : close - plus);
  std::free(name);
  return out;
}

std::atomic<void (*)()> cleanupHook{nullptr};

}  // namespace

void SetPanicCleanup(void (*cleanup)()) { cleanupHook.store(cleanup); }

void Panic(std::string_view message) {
  if (void (*cleanup)() = cleanupHook.load()) cleanup();
  std::string head;
  head.reserve(message.size() + 64);
  head.append("panic: ").append(message).append("\n\n");
  head.append("thread ").append(std::to_string(::syscall(SYS_gettid)));
  head.append(getpid() == ::syscall(SYS_gettid) ? " [main]:\n" : " [writer]:\n");
  writeAll(STDERR_FILENO, head);

  void* frames[64];
  int depth = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, depth);
  // Skip this function's own frame.
  for (int i = 1; i < depth; ++i) {
    std::string line = symbols ? symbols[i] : "?";
    writeAll(STDERR_FILENO, "  " + demangled(line) + "\n");
  }

  // _exit: no destructors or atexit handlers run, so another thread cannot
  // observe half-destroyed state, and the status is 2 whoever calls it.
  ::_exit(2);
}

void PanicOnTerminate() {
  std::set_terminate([] {
    std::string message = "unexpected failure";
    if (std::exception_ptr current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        message = e.what();
      } catch (...) {
      }
    }
    Panic(message);
  });
}

}  // namespace folvane
