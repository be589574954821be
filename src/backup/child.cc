#include "backup/child.h"

#include <fcntl.h>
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

#include "file-io.h"

namespace folvane::backup {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kFirstLineMax = 4096;

// The figures that come back through the pipe, in this order.
constexpr int kFigures = 13;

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
                               f.SilentChanges};
  std::string text;
  for (int64_t n : v) text += std::to_string(n) + " ";
  text.back() = '\n';
  return text;
}

bool parseSummary(const std::string& text, ExportSummary& s, SnapshotFigures& f) {
  int64_t* const into[kFigures] = {&s.Books,        &s.BooksTotal, &s.Chapters, &s.ChaptersTotal,
                                   &s.Pages,        &s.PagesTotal, nullptr,     &s.PagesWritten,
                                   &s.PagesSkipped, &s.Requests,   &f.Linked,   &f.Damaged,
                                   &f.SilentChanges};
  const char* at = text.c_str();
  for (int i = 0; i < kFigures; ++i) {
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(at, &end, 10);
    if (end == at || errno != 0 || v < 0 || *end != (i + 1 == kFigures ? '\n' : ' ')) return false;
    if (into[i] != nullptr) {
      *into[i] = v;
    } else {
      s.Bytes = static_cast<uint64_t>(v);
    }
    at = end + 1;
  }
  return *at == '\0';
}

// The child's side: it becomes the export and never returns.
[[noreturn]] void runChild(const SnapshotJob& job, bool quiet, pid_t parent, int errFd,
                           int resultFd) {
  if (::dup2(errFd, STDERR_FILENO) < 0) ::_exit(2);
  ::close(errFd);
  if (quiet) {
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) ::_exit(2);
    ::close(null);
  }
  // An export whose supervisor is gone stops too (removing its temporary
  // files), instead of running on for hours holding the lock.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(2);
  // The lock descriptor stays open here on purpose: while this process
  // writes into the unfinished folder, no other run may take the lock and
  // remove that folder, even if the supervisor was killed.
  StartExport();
  SnapshotFigures figures;
  ExportSummary summary = ExportSnapshot(job, figures);
  WriteAll(resultFd, summaryText(summary, figures));
  ::_exit(0);
}

std::string signalName(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  return "signal " + std::to_string(sig) + (abbrev ? std::string(" (SIG") + abbrev + ")" : "");
}

}  // namespace

int BlockSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&set, sig);
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
  return ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

int WaitForStopSignal(int signalFd, std::chrono::milliseconds wait) {
  auto until = Clock::now() + wait;
  for (;;) {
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

ChildResult RunExportChild(const SnapshotJob& job, bool quiet, int signalFd,
                           Clock::time_point deadline) {
  ChildResult result;
  int errPipe[2], resultPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    result.Error = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  if (::pipe2(resultPipe, O_CLOEXEC) != 0) {
    result.Error = std::string("pipe: ") + std::strerror(errno);
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return result;
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(errPipe[0]);
    ::close(resultPipe[0]);
    ::close(signalFd);
    runChild(job, quiet, parent, errPipe[1], resultPipe[1]);
  }
  ::close(errPipe[1]);
  ::close(resultPipe[1]);
  if (pid < 0) {
    result.Error = std::string("fork: ") + std::strerror(errno);
    ::close(errPipe[0]);
    ::close(resultPipe[0]);
    return result;
  }

  enum class Why { None, Timeout, Stop } why = Why::None;
  int errFd = errPipe[0], resultFd = resultPipe[0];
  bool reaped = false;
  int wstatus = 0;
  std::string firstLine, summary;
  bool firstLineDone = false;
  Clock::time_point killAt = Clock::time_point::max();

  auto stopChild = [&](Why reason) {
    why = reason;
    if (!reaped) ::kill(pid, SIGTERM);
    killAt = Clock::now() + kStopGrace;
  };
  auto reap = [&] {
    if (!reaped && ::waitpid(pid, &wstatus, WNOHANG) == pid) reaped = true;
  };

  while (!reaped || errFd >= 0 || resultFd >= 0) {
    Clock::time_point now = Clock::now();
    if (why == Why::None && now >= deadline) stopChild(Why::Timeout);
    if (!reaped && now >= killAt) {
      ::kill(pid, SIGKILL);
      killAt = Clock::time_point::max();
    }
    Clock::time_point wake = why == Why::None ? deadline : killAt;
    int timeout = -1;
    if (wake != Clock::time_point::max()) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count();
      timeout = ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms, 60000));
    }
    struct pollfd fds[3] = {{signalFd, POLLIN, 0}, {errFd, POLLIN, 0}, {resultFd, POLLIN, 0}};
    int n = ::poll(fds, 3, timeout);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (fds[0].revents != 0) {
      struct signalfd_siginfo info;
      while (::read(signalFd, &info, sizeof info) == sizeof info) {
        if (info.ssi_signo == SIGCHLD) continue;
        if (why != Why::Stop) {
          result.Signal = static_cast<int>(info.ssi_signo);
          stopChild(Why::Stop);
        }
      }
      reap();
    }
    char buf[4096];
    if (fds[1].revents != 0) {
      ssize_t got = ::read(errFd, buf, sizeof buf);
      if (got > 0) {
        std::string_view chunk(buf, static_cast<size_t>(got));
        WriteAll(STDERR_FILENO, chunk);
        if (!firstLineDone) {
          size_t nl = chunk.find('\n');
          firstLine.append(chunk.substr(0, nl));
          if (nl != std::string_view::npos || firstLine.size() >= kFirstLineMax) {
            firstLineDone = true;
            firstLine.resize(std::min(firstLine.size(), kFirstLineMax));
          }
        }
      } else if (got == 0 || errno != EINTR) {
        ::close(errFd);
        errFd = -1;
      }
    }
    if (fds[2].revents != 0) {
      ssize_t got = ::read(resultFd, buf, sizeof buf);
      if (got > 0) {
        summary.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(resultFd);
        resultFd = -1;
      }
    }
    if (errFd < 0 && resultFd < 0) reap();
  }
  if (errFd >= 0) ::close(errFd);
  if (resultFd >= 0) ::close(resultFd);

  if (why == Why::Stop) {
    result.Outcome = ChildResult::Kind::Stopped;
    result.Error = "stopped by " + signalName(result.Signal);
    return result;
  }
  if (why == Why::Timeout) {
    result.Outcome = ChildResult::Kind::TimedOut;
    result.Error = "the export was stopped at the time limit (--max-runtime)";
    return result;
  }
  if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0 &&
      parseSummary(summary, result.Summary, result.Figures)) {
    result.Outcome = ChildResult::Kind::Exported;
    return result;
  }
  result.Outcome = ChildResult::Kind::Failed;
  if (!firstLine.empty()) {
    result.Error = firstLine;
  } else if (WIFSIGNALED(wstatus)) {
    result.Error = "the export was ended by " + signalName(WTERMSIG(wstatus));
  } else {
    result.Error =
        "the export ended with status " + std::to_string(WEXITSTATUS(wstatus)) + " and no message";
  }
  return result;
}

}  // namespace folvane::backup
