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
#include "process.h"

namespace folvane {
namespace {

constexpr mode_t kFileMode = 0644;

struct Slot {
  // Held while a write creates or renames its temporary file, and for good
  // once RemoveTempFiles has taken it: a file is never created after the
  // cleanup has looked at the slot.
  std::mutex FileLock;
  // Guarded by FileLock: the folder the temporary file is in, as the checked
  // descriptor its write owns, and its name there (empty when there is none).
  int DirFd = -1;
  std::string TempName;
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

// Every signal whose default action ends the process, the core-dumping ones
// included, except SIGPIPE, which IgnoreBrokenPipe ignores (a reader of
// standard output that went away must not stop the export), and SIGXFSZ,
// which HandleTerminationSignals ignores.
sigset_t terminationSignals() {
  static constexpr int kFixed[] = {
      SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1,
      SIGSEGV,   SIGUSR2, SIGALRM, SIGTERM, SIGIO,   SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS,
#ifdef SIGSTKFLT
      SIGSTKFLT,
#endif
#ifdef SIGPWR
      SIGPWR,
#endif
  };
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kFixed) sigaddset(&set, sig);
  // The real-time signals end the process too; the C library keeps a few
  // below SIGRTMIN for its threads, which are not touched.
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&set, sig);
  return set;
}

[[noreturn]] void dieBySignal(int sig) {
  RemoveTempFiles();
  EndBySignal(sig);
}

}  // namespace

void HandleTerminationSignals() {
  slots();
  // A write past the file-size limit then fails with EFBIG and ends in the
  // usual abort instead of killing the process with its file half written.
  std::signal(SIGXFSZ, SIG_IGN);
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

void WaitForWriteSlot(int slot) {
  Slots& s = slots();
  std::unique_lock lock(s.Lock);
  s.Changed.wait(lock, [&] { return !s.Busy[slot]; });
}

namespace {

// Records in `slot` the first of the slot names for which `make(name)`
// succeeds (a descriptor or 0; -1 with errno set), and returns what it gave.
template <typename Make>
int makeTempFile(int slot, int dirFd, std::string& name, const Make& make) {
  Slots& s = slots();
  Slot& mine = s.Each[slot];
  std::lock_guard lock(mine.FileLock);
  for (;;) {
    // ".tmp" can never be a page's own name, which ends in ".md" or ".html".
    name = ".folvane-export." + std::to_string(::getpid()) + "." +
           std::to_string(s.Sequence.fetch_add(1)) + ".tmp";
    int made = make(name);
    if (made >= 0) {
      mine.DirFd = dirFd;
      mine.TempName = name;
      return made;
    }
    if (errno != EEXIST) return -1;
  }
}

}  // namespace

int CreateTempFile(int slot, int dirFd, std::string& name) {
  return makeTempFile(slot, dirFd, name, [dirFd](const std::string& tmp) {
    // O_EXCL: never open something that is already there (a link planted
    // under that name, a leftover of a run that was killed).
    return ::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
  });
}

int LinkTempFile(int slot, int fromDir, const std::string& fromName, int dirFd, std::string& name) {
  return makeTempFile(slot, dirFd, name, [&](const std::string& tmp) {
    return ::linkat(fromDir, fromName.c_str(), dirFd, tmp.c_str(), 0);
  });
}

void RemoveTempFile(int slot) {
  Slot& mine = slots().Each[slot];
  std::lock_guard lock(mine.FileLock);
  if (!mine.TempName.empty()) ::unlinkat(mine.DirFd, mine.TempName.c_str(), 0);
  mine.TempName.clear();
  mine.DirFd = -1;
}

int RenameTempFile(int slot, const std::string& fileName) {
  Slot& mine = slots().Each[slot];
  std::lock_guard lock(mine.FileLock);
  if (::renameat(mine.DirFd, mine.TempName.c_str(), mine.DirFd, fileName.c_str()) != 0) return -1;
  mine.TempName.clear();
  mine.DirFd = -1;
  return 0;
}

void RemoveTempFiles() {
  for (Slot& slot : slots().Each) {
    // Taken and never given back: the process ends right after this.
    slot.FileLock.lock();
    if (!slot.TempName.empty()) ::unlinkat(slot.DirFd, slot.TempName.c_str(), 0);
  }
}

}  // namespace folvane
