#include "backup/child.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backup/journal.h"
#include "backup/relay.h"
#include "file-io.h"
#include "panic.h"

namespace folvane::backup {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kFirstLineMax = 4096;

// The figures that come back through the pipe, in this order.
constexpr int kFigures = 20;

std::string summaryText(const ExportSummary& s, const SnapshotFigures& f) {
  const int64_t v[kFigures] = {s.Books,
                               s.BooksTotal,
                               s.Chapters,
                               s.ChaptersTotal,
                               s.Pages,
                               s.PagesTotal,
                               static_cast<int64_t>(s.Bytes),
                               s.PagesWritten,
                               s.PagesSkipped,
                               s.Requests,
                               f.Linked,
                               f.Damaged,
                               f.SilentChanges,
                               f.WithoutTime,
                               f.Relinked,
                               f.Files,
                               f.BaseFiles,
                               f.Carried,
                               f.Refreshed,
                               static_cast<int64_t>(f.FileBytes)};
  std::string text;
  for (int64_t n : v) text += std::to_string(n) + " ";
  text.back() = '\n';
  return text;
}

bool parseSummary(const std::string& text, ExportSummary& s, SnapshotFigures& f) {
  int64_t* const into[kFigures] = {&s.Books,         &s.BooksTotal,  &s.Chapters,  &s.ChaptersTotal,
                                   &s.Pages,         &s.PagesTotal,  nullptr,      &s.PagesWritten,
                                   &s.PagesSkipped,  &s.Requests,    &f.Linked,    &f.Damaged,
                                   &f.SilentChanges, &f.WithoutTime, &f.Relinked,  &f.Files,
                                   &f.BaseFiles,     &f.Carried,     &f.Refreshed, nullptr};
  const char* at = text.c_str();
  for (int i = 0; i < kFigures; ++i) {
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(at, &end, 10);
    if (end == at || errno != 0 || *end != (i + 1 == kFigures ? '\n' : ' ')) return false;
    if (into[i] != nullptr) {
      *into[i] = v;
    } else if (i == 6) {
      s.Bytes = static_cast<uint64_t>(v);
    } else {
      f.FileBytes = static_cast<uint64_t>(v);
    }
    at = end + 1;
  }
  return *at == '\0';
}

// The child's side: it becomes the export and never returns.
[[noreturn]] void runChild(SnapshotJob& job, bool quiet, pid_t parent, int outFd, int errFd,
                           int resultFd) {
  if (::dup2(errFd, STDERR_FILENO) < 0) ::_exit(2);
  ::close(errFd);
  if (quiet) {
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) ::_exit(2);
    ::close(null);
  } else if (::dup2(outFd, STDOUT_FILENO) < 0) {
    ::_exit(2);
  }
  if (outFd >= 0) ::close(outFd);
  // An export whose supervisor is gone stops too (removing its temporary
  // files), instead of running on for hours holding the lock.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(2);
  // The lock descriptor stays open here on purpose: while this process
  // writes into the unfinished folder, no other run may take the lock and
  // remove that folder, even if the supervisor was killed.
  // The abort's message and its request line are what an administrator
  // acts on; the frames of a trace would only bury them in the mail.
  OmitPanicTrace();
  StartExport();
  SnapshotFigures figures;
  ExportSummary summary = ExportSnapshot(job, figures);
  WriteAll(resultFd, summaryText(summary, figures));
  ::_exit(0);
}

// SIGTERM gives "signal 15 (SIGTERM)". A number without an abbreviation, such as a real-time
// signal, makes sigabbrev_np return null and stays a bare number.
std::string signalName(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  return "signal " + std::to_string(sig) + (abbrev ? std::string(" (SIG") + abbrev + ")" : "");
}

}  // namespace

int BlockSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&set, sig);
  // Blocking comes before signalfd: an unblocked signal would take its usual action, such as
  // ending the process, instead of waiting to be read.
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
  // Non-blocking, because the readers drain the descriptor in a loop that ends when a read finds
  // nothing more.
  return ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

int WaitForStopSignal(int signalFd, std::chrono::milliseconds wait) {
  auto until = Clock::now() + wait;
  for (;;) {
    // The time left is worked out afresh each round, so a SIGCHLD or an interrupted poll does not
    // lengthen the wait. With a `wait` of 0 the descriptor is still polled once.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    struct pollfd p = {signalFd, POLLIN, 0};
    int n = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (n < 0 && errno != EINTR) return 0;
    if (n > 0) {
      struct signalfd_siginfo info;
      while (::read(signalFd, &info, sizeof info) == sizeof info) {
        if (info.ssi_signo != SIGCHLD) return static_cast<int>(info.ssi_signo);
      }
    }
    if (Clock::now() >= until) return 0;
  }
}

namespace {

// The supervisor's side of one child: its pipes, the relays of its output,
// and why it was stopped, if it was.
struct Supervision {
  enum class Why { None, Timeout, Stop };

  Supervision(const ExportSettings& settings, bool holdErrors)
      : Err(holdErrors ? -1 : STDERR_FILENO, credentials(settings),
            JournalPrefix(STDERR_FILENO, kPriorityError)),
        Out(STDOUT_FILENO, credentials(settings), JournalPrefix(STDOUT_FILENO, kPriorityInfo)) {}

  static FolvaneApi credentials(const ExportSettings& s) {
    return NewFolvaneApi(s.BaseUrl, s.TokenId, s.TokenSecret);
  }

  pid_t Pid = -1;
  int SignalFd = -1;
  int ErrFd = -1, OutFd = -1, ResultFd = -1;
  LineRelay Err, Out;
  std::string Summary;
  Why Stopped = Why::None;
  int Signal = 0;
  // Set once waitpid has returned the child. From then on its pid may be given to another process,
  // so stop() no longer signals it.
  bool Reaped = false;
  int WaitStatus = 0;
  // The time for SIGKILL; max() means that none is due.
  Clock::time_point KillAt = Clock::time_point::max();

  // The child's end alone is not enough: its last output or its summary may still lie in a pipe,
  // so each pipe must also have been read to its end and closed.
  bool running() const { return !Reaped || ErrFd >= 0 || OutFd >= 0 || ResultFd >= 0; }
  void stop(Why why);
  void reap();
  void step(Clock::time_point deadline);
  void readSignals();
  void readPipe(int& fd, LineRelay* relay);
  ChildResult outcome();
};

// Asks the child to end and starts its grace period; step sends SIGKILL once KillAt has passed. A
// later call replaces the reason and starts the period again.
void Supervision::stop(Why why) {
  Stopped = why;
  if (!Reaped) ::kill(Pid, SIGTERM);
  KillAt = Clock::now() + kStopGrace;
}

// Does not wait: while the child still runs, waitpid returns 0, Reaped stays false and a later
// call tries again.
void Supervision::reap() {
  if (!Reaped && ::waitpid(Pid, &WaitStatus, WNOHANG) == Pid) Reaped = true;
}

// One wait for whatever comes first: a signal, output, room for output, the
// deadline or the time to kill.
void Supervision::step(Clock::time_point deadline) {
  Clock::time_point now = Clock::now();
  if (Stopped == Why::None && now >= deadline) stop(Why::Timeout);
  if (!Reaped && now >= KillAt) {
    ::kill(Pid, SIGKILL);
    KillAt = Clock::time_point::max();
  }
  if (now >= deadline) {
    // Nobody took the output in time: from now on it is dropped, so that
    // the child is never held up by a pipe on its way out.
    Err.DropReady();
    Out.DropReady();
  }
  Clock::time_point wake = Stopped == Why::None ? deadline : KillAt;
  int timeout = -1;
  if (wake != Clock::time_point::max()) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count();
    timeout = ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms, 60000));
  }
  struct pollfd fds[6] = {
      {SignalFd, POLLIN, 0},
      {ErrFd, POLLIN, 0},
      {OutFd, POLLIN, 0},
      {ResultFd, POLLIN, 0},
      {Err.Waiting() ? Err.Out() : -1, POLLOUT, 0},
      {Out.Waiting() ? Out.Out() : -1, POLLOUT, 0},
  };
  int n = ::poll(fds, 6, timeout);
  if (n < 0 && errno != EINTR) {
    ::kill(Pid, SIGKILL);  // cannot wait for it any more: nothing may outlive the night
    ::waitpid(Pid, &WaitStatus, 0);
    Reaped = true;
    for (int* fd : {&ErrFd, &OutFd, &ResultFd}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    return;
  }
  if (n <= 0) return;
  if (fds[0].revents != 0) readSignals();
  if (fds[1].revents != 0) readPipe(ErrFd, &Err);
  if (fds[2].revents != 0) readPipe(OutFd, &Out);
  if (fds[3].revents != 0) readPipe(ResultFd, nullptr);
  if (fds[4].revents != 0 && !Err.Flush()) Err.DropReady();
  if (fds[5].revents != 0 && !Out.Flush()) Out.DropReady();
  if (ErrFd < 0 && OutFd < 0 && ResultFd < 0) reap();
}

void Supervision::readSignals() {
  struct signalfd_siginfo info;
  while (::read(SignalFd, &info, sizeof info) == sizeof info) {
    if (info.ssi_signo == SIGCHLD) continue;
    // The first termination signal counts and later ones are read and ignored. It does override a
    // timeout: with a timeout at second 0 and SIGINT at second 4, the kill moves from second 10 to
    // 14 and the outcome is Stopped.
    if (Stopped != Why::Stop) {
      Signal = static_cast<int>(info.ssi_signo);
      stop(Why::Stop);
    }
  }
  // Asked after every drain, whatever was read, since waitpid and not the signal's record tells
  // whether the child has ended.
  reap();
}

// Reads one chunk from `fd`, closing it at its end.
void Supervision::readPipe(int& fd, LineRelay* relay) {
  char buf[4096];
  ssize_t got = ::read(fd, buf, sizeof buf);
  if (got > 0) {
    std::string_view chunk(buf, static_cast<size_t>(got));
    if (relay == nullptr) {
      Summary.append(chunk);
    } else {
      relay->Take(chunk);
      relay->Flush();
    }
    return;
  }
  // An interrupted read is tried again in a later step; any other error is treated like the end of
  // the pipe.
  if (got < 0 && errno == EINTR) return;
  ::close(fd);
  fd = -1;
  if (relay != nullptr) {
    relay->End();
    relay->Flush();
  }
}

// Checks the reasons in order of weight: a stop or timeout decided here comes before anything the
// child reports, even an exit status of 0.
ChildResult Supervision::outcome() {
  ChildResult result;
  result.Signal = Signal;
  result.HeldErrors = Err.Held();
  if (Stopped == Why::Stop) {
    result.Outcome = ChildResult::Kind::Stopped;
    result.Error = "stopped by " + signalName(Signal);
    return result;
  }
  if (Stopped == Why::Timeout) {
    result.Outcome = ChildResult::Kind::TimedOut;
    result.Error = "the export was stopped at the time limit (--max-runtime)";
    return result;
  }
  // Status 0 alone does not count as exported; the summary must have arrived complete as well.
  if (WIFEXITED(WaitStatus) && WEXITSTATUS(WaitStatus) == 0 &&
      parseSummary(Summary, result.Summary, result.Figures)) {
    result.Outcome = ChildResult::Kind::Exported;
    return result;
  }
  result.Outcome = ChildResult::Kind::Failed;
  // The child's own words are preferred to its exit status, which says less about the cause.
  if (!Err.FirstLine().empty()) {
    // An abort's first line says what failed; its context line, which
    // request and what the wiki said (a 401's message, say).
    result.Error = Err.FirstLine();
    if (!Err.RequestLine().empty()) result.Error += "; " + Err.RequestLine();
  } else if (WIFSIGNALED(WaitStatus)) {
    result.Error = "the export was ended by " + signalName(WTERMSIG(WaitStatus));
  } else {
    // Also reached with status 0 when the summary was missing or incomplete and nothing was
    // written to standard error: "the export ended with status 0 and no message".
    result.Error = "the export ended with status " + std::to_string(WEXITSTATUS(WaitStatus)) +
                   " and no message";
  }
  return result;
}

}  // namespace

ChildResult RunExportChild(SnapshotJob& job, bool quiet, int signalFd, Clock::time_point deadline,
                           bool holdErrors, const std::function<bool()>& confirmBase) {
  ChildResult result;
  int errPipe[2], outPipe[2] = {-1, -1}, resultPipe[2] = {-1, -1}, verdictPipe[2] = {-1, -1};
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    result.Error = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  if (::pipe2(resultPipe, O_CLOEXEC) != 0 || (!quiet && ::pipe2(outPipe, O_CLOEXEC) != 0) ||
      (confirmBase && ::pipe2(verdictPipe, O_CLOEXEC) != 0)) {
    result.Error = std::string("pipe: ") + std::strerror(errno);
    for (int fd : {errPipe[0], errPipe[1], resultPipe[0], resultPipe[1], outPipe[0], outPipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return result;
  }
  pid_t parent = ::getpid();
  // What the supervisor freed (the journals' lines read, the lists sorted)
  // goes back to the system first: every page it keeps is in the child's
  // resident size too.
  ::malloc_trim(0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(errPipe[0]);
    ::close(resultPipe[0]);
    if (outPipe[0] >= 0) ::close(outPipe[0]);
    ::close(signalFd);
    if (verdictPipe[1] >= 0) ::close(verdictPipe[1]);
    job.BaseVerdictFd = verdictPipe[0];
    runChild(job, quiet, parent, outPipe[1], errPipe[1], resultPipe[1]);
  }
  ::close(errPipe[1]);
  ::close(resultPipe[1]);
  if (outPipe[1] >= 0) ::close(outPipe[1]);
  if (verdictPipe[0] >= 0) ::close(verdictPipe[0]);
  if (pid < 0) {
    result.Error = std::string("fork: ") + std::strerror(errno);
    for (int fd : {errPipe[0], resultPipe[0], outPipe[0], verdictPipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return result;
  }
  if (confirmBase) {
    // The child's output waits in its pipes meanwhile, so that what this
    // process says of the manifest comes before it, as from a read made
    // before the fork. A child already gone leaves the verdict unread
    // (SIGPIPE is ignored).
    const char verdict = confirmBase() ? '1' : '0';
    static_cast<void>(WriteAll(verdictPipe[1], std::string_view(&verdict, 1)));
    ::close(verdictPipe[1]);
  }

  Supervision child(job.Settings, holdErrors);
  child.Pid = pid;
  child.SignalFd = signalFd;
  child.ErrFd = errPipe[0];
  child.OutFd = outPipe[0];
  child.ResultFd = resultPipe[0];
  while (child.running()) child.step(deadline);
  // What is still waiting gets as long as its reader takes some of it, never
  // past the deadline: the night promotes once the export has ended.
  for (LineRelay* relay : {&child.Err, &child.Out}) {
    Clock::time_point stalled = Clock::now() + kOutputStall;
    while (relay->Waiting() && Clock::now() < std::min(deadline, stalled)) {
      struct pollfd p = {relay->Out(), POLLOUT, 0};
      auto ms =
          std::chrono::ceil<std::chrono::milliseconds>(std::min(deadline, stalled) - Clock::now())
              .count();
      ::poll(&p, 1, static_cast<int>(std::min<long long>(std::max<long long>(ms, 0), 1000)));
      size_t before = relay->Pending();
      if (!relay->Flush()) break;
      if (relay->Pending() < before) stalled = Clock::now() + kOutputStall;
    }
  }
  return child.outcome();
}

}  // namespace folvane::backup
