#include "console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "file-io.h"

namespace folvane {

void PrintLine(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line).push_back('\n');
  WriteAll(STDOUT_FILENO, text);  // a failure is ignored, as promised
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
