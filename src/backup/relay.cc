#include "backup/relay.h"

#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace folvane::backup {

long WriteSome(int fd, std::string_view data) {
  // Under systemd standard output is a socket, which takes MSG_DONTWAIT; a
  // pipe or a terminal that poll found writable takes PIPE_BUF bytes without
  // blocking.
  for (;;) {
    ssize_t n =
        ::send(fd, data.data(), std::min<size_t>(data.size(), 65536), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) {
      struct pollfd p = {fd, POLLOUT, 0};
      int ready = ::poll(&p, 1, 0);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return -1;
      if (ready == 0) return 0;
      if ((p.revents & (POLLERR | POLLNVAL)) != 0) {
        errno = EPIPE;
        return -1;
      }
      n = ::write(fd, data.data(), std::min<size_t>(data.size(), PIPE_BUF));
    }
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

int WriteBy(int fd, std::string_view data, Deadline deadline) {
  // A reader of standard output or error that once took nothing for
  // kOutputStall is not waited for again until it takes something: many
  // lines must not each cost the night that wait.
  static bool gaveUp[3] = {false, false, false};
  bool* wasStalled = fd >= 0 && fd < 3 ? &gaveUp[fd] : nullptr;
  Deadline stalled = std::chrono::steady_clock::now() + kOutputStall;
  while (!data.empty()) {
    long n = WriteSome(fd, data);
    if (n < 0) return errno;
    data.remove_prefix(static_cast<size_t>(n));
    if (n > 0 && wasStalled != nullptr) *wasStalled = false;
    if (data.empty()) break;
    if (n > 0) stalled = std::chrono::steady_clock::now() + kOutputStall;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(std::min(deadline, stalled) -
                                                             std::chrono::steady_clock::now());
    if (left.count() <= 0 || (wasStalled != nullptr && *wasStalled && n == 0)) {
      if (wasStalled != nullptr) *wasStalled = true;
      return ETIMEDOUT;
    }
    struct pollfd p = {fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
  }
  return 0;
}

LineRelay::LineRelay(int out, FolvaneApi credentials, std::string prefix)
    : out_(out), credentials_(std::move(credentials)), prefix_(std::move(prefix)) {
  // A byte of a credential takes at most 9 in a message (four backslashes
  // and "u0022"); the base URL holds the password as written.
  keep_ = 9 * std::max(credentials_.TokenSecret.size(), credentials_.BaseUrl.size());
}

void LineRelay::Take(std::string_view chunk) {
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    partial_.append(chunk.substr(0, nl));
    if (nl == std::string_view::npos) {
      if (partial_.size() >= kMaxPiece + keep_) {
        std::string hidden = HideCredentials(credentials_, std::move(partial_));
        size_t keep = std::min(keep_, hidden.size());
        partial_ = hidden.substr(hidden.size() - keep);
        hidden.resize(hidden.size() - keep);
        ready(std::move(hidden), false);
      }
      return;
    }
    ready(HideCredentials(credentials_, std::move(partial_) + "\n"), true);
    partial_.clear();
    chunk.remove_prefix(nl + 1);
  }
}

void LineRelay::End() {
  if (!partial_.empty()) ready(HideCredentials(credentials_, std::move(partial_) + "\n"), true);
  partial_.clear();
}

void LineRelay::ready(std::string line, bool ends) {
  std::string_view text(line);
  if (text.ends_with('\n')) text.remove_suffix(1);
  const bool starts = !midLine_;
  midLine_ = !ends;
  if (starts && !firstSeen_) {
    firstSeen_ = true;
    first_ = text.substr(0, kMaxLine);
  } else if (starts && request_.empty() && text.starts_with("request: ")) {
    request_ = text.substr(0, kMaxLine);
  }
  const std::string_view prefix = starts ? std::string_view(prefix_) : std::string_view();
  if (out_ < 0) {
    if (held_.size() < 65536) held_.append(prefix).append(line);
    return;
  }
  // No room: the line is dropped, so that the export never waits for a reader.
  if (ready_.size() + prefix.size() + line.size() <= kMaxReady) {
    ready_.append(prefix).append(line);
  }
}

bool LineRelay::Flush() {
  if (out_ < 0) return true;
  while (!ready_.empty()) {
    long n = WriteSome(out_, ready_);
    if (n < 0) {
      ready_.clear();
      return false;
    }
    if (n == 0) return true;
    ready_.erase(0, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace folvane::backup
