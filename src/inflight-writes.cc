#include "inflight-writes.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "panic.h"

namespace folvane {
namespace {

constexpr mode_t kFileMode = 0644;

struct Slot {
  // Held while a write creates or renames its temporary file, and for good
  // once RemoveTempFiles has taken it: a file is never created after the
  // cleanup has looked at the slot.
  std::mutex FileLock;
  std::string TempPath;  // guarded by FileLock; empty when there is none
};

struct Slots {
  Slot Each[kMaxWrites];
  std::mutex Lock;
  std::condition_variable Changed;
  bool Busy[kMaxWrites] = {};  // guarded by Lock
  int InUse = 0;               // guarded by Lock
  std::atomic<unsigned> Sequence{0};
};

// Never destroyed: a write thread may still be leaving ReleaseWriteSlot while
// the process exits.
Slots& slots() {
  static Slots* s = new Slots;
  return *s;
}

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

[[noreturn]] void dieBySignal(int sig) {
  RemoveTempFiles();
  std::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  // Unblocked in this thread only, so the signal is taken here, by its default
  // action: the shell sees the process killed by it, as it would without us.
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // not reached
}

}  // namespace

void HandleTerminationSignals() {
  slots();
  sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  SetPanicCleanup(&RemoveTempFiles);
  try {
    std::thread([set] {
      int sig = 0;
      while (sigwait(&set, &sig) != 0) {
      }
      dieBySignal(sig);
    }).detach();
  } catch (const std::system_error& e) {
    Panic(std::string("the signal handling thread could not be started: ") + e.code().message());
  }
}

int AcquireWriteSlot() {
  Slots& s = slots();
  std::unique_lock lock(s.Lock);
  s.Changed.wait(lock, [&] { return s.InUse < kMaxWrites; });
  int slot = 0;
  while (s.Busy[slot]) ++slot;
  s.Busy[slot] = true;
  ++s.InUse;
  return slot;
}

void ReleaseWriteSlot(int slot) {
  Slots& s = slots();
  std::lock_guard lock(s.Lock);
  s.Busy[slot] = false;
  --s.InUse;
  s.Changed.notify_all();
}

void WaitForAllWrites() {
  Slots& s = slots();
  std::unique_lock lock(s.Lock);
  s.Changed.wait(lock, [&] { return s.InUse == 0; });
}

int CreateTempFile(int slot, const std::string& dir, std::string& name) {
  Slots& s = slots();
  Slot& mine = s.Each[slot];
  std::lock_guard lock(mine.FileLock);
  for (;;) {
    // ".tmp" can never be a page's own name, which ends in ".md" or ".html".
    name = dir + "/.folvane-export." + std::to_string(::getpid()) + "." +
           std::to_string(s.Sequence.fetch_add(1)) + ".tmp";
    // O_EXCL: never open something that is already there (a link planted
    // under that name, a leftover of a run that was killed).
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (fd >= 0) {
      mine.TempPath = name;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
}

int RenameTempFile(int slot, const std::string& path) {
  Slot& mine = slots().Each[slot];
  std::lock_guard lock(mine.FileLock);
  if (::rename(mine.TempPath.c_str(), path.c_str()) != 0) return -1;
  mine.TempPath.clear();
  return 0;
}

void RemoveTempFiles() {
  for (Slot& slot : slots().Each) {
    // Taken and never given back: the process ends right after this.
    slot.FileLock.lock();
    if (!slot.TempPath.empty()) ::unlink(slot.TempPath.c_str());
  }
}

}  // namespace folvane
