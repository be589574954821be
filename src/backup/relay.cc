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
  while (!data.empty()) {
    long n = WriteSome(fd, data);
    if (n < 0) return errno;
    data.remove_prefix(static_cast<size_t>(n));
    if (data.empty()) break;
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    struct pollfd p = {fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
  }
  return 0;
}

void LineRelay::Take(std::string_view chunk) {
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    partial_.append(chunk.substr(0, nl));
    if (nl == std::string_view::npos) {
      // A line without end is passed on in pieces, a credential cut in two
      // included: the export writes no such lines.
      if (partial_.size() >= kMaxLine) {
        ready(std::move(partial_));
        partial_.clear();
      }
      return;
    }
    ready(std::move(partial_) + "\n");
    partial_.clear();
    chunk.remove_prefix(nl + 1);
  }
}

void LineRelay::End() {
  if (!partial_.empty()) ready(std::move(partial_) + "\n");
  partial_.clear();
}

void LineRelay::ready(std::string line) {
  line = HideCredentials(credentials_, std::move(line));
  std::string_view text(line);
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (!firstSeen_) {
    firstSeen_ = true;
    first_ = text.substr(0, kMaxLine);
  } else if (request_.empty() && text.starts_with("request: ")) {
    request_ = text.substr(0, kMaxLine);
  }
  if (out_ < 0) {
    if (held_.size() < 65536) held_.append(prefix_).append(line);
    return;
  }
  if (ready_.size() < 4 * kMaxReady) ready_.append(prefix_).append(line);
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
