#include "console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

namespace folvane {

void PrintLine(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line).push_back('\n');
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void IgnoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

void OpenMissingStandardFiles() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor: this very one, as the lower ones are open.
    int opened = ::open("/dev/null", O_RDWR);
    if (opened != fd) {
      // Nowhere to report it safely: standard error may be what failed.
      ::_exit(2);
    }
  }
}

}  // namespace folvane
