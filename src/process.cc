#include "process.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "panic.h"

namespace folvane {

void HardenProcess() {
  // clearenv() empties `environ` for getenv() and every library below; the
  // original block stays in /proc/PID/environ, but nothing reads it from there.
  if (clearenv() != 0) Panic("clearenv failed");
  // No core file at all: a non-dumpable process may still be dumped (owned by
  // root) where fs.suid_dumpable is 2, unless its core size is 0.
  struct rlimit none = {0, 0};
  if (setrlimit(RLIMIT_CORE, &none) != 0) Panic(std::string("setrlimit: ") + std::strerror(errno));
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    Panic(std::string("prctl(PR_SET_DUMPABLE): ") + std::strerror(errno));
  }
}

void WipeArgument(char* arg, size_t offset, size_t length) {
  size_t size = std::strlen(arg);
  if (offset >= size) return;
  if (length > size - offset) length = size - offset;
  // 'x' rather than NUL: the arguments behind stay separate and readable.
  std::memset(arg + offset, 'x', length);
}

void EndBySignal(int sig) {
  std::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // not reached
}

}  // namespace folvane
