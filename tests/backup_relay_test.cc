#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>

#include "backup/relay.h"
#include "file-io.h"

namespace folvane::backup {
namespace {

const std::string kSecret = "s3cr3t-TOKEN-value";

// What `relay` wrote into the file `fd`, from its start.
std::string written(int fd) {
  ::lseek(fd, 0, SEEK_SET);
  std::string out;
  EXPECT_EQ(ReadAll(fd, 64 << 20, out), 0);
  return out;
}

// Lines of every length, each fed in chunks of the pipe's reads, with the
// secret wherever a cut between two pieces of a long line may fall.
TEST(BackupRelayTest, SecretsAreHiddenInWholeLinesOfAnyLength) {
  char path[] = "/tmp/relay-test-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  LineRelay relay(fd, NewFolvaneApi("http://u:pa%22ss@w", "id", kSecret), "<6>");
  std::string want;
  for (size_t at : {size_t{0}, size_t{4090}, size_t{65530}, size_t{65536 + 170}, size_t{200000}}) {
    std::string line =
        std::string(at, 'A') + kSecret + " and \"pa\\\"ss\" " + std::string(3000, 'B') + "\n";
    want += "<6>" + std::string(at, 'A') + "<token secret> and \"<password>\" " +
            std::string(3000, 'B') + "\n";
    for (size_t i = 0; i < line.size(); i += 4096)
      relay.Take(std::string_view(line).substr(i, 4096));
    ASSERT_TRUE(relay.Flush());
  }
  relay.Take("last " + kSecret.substr(0, 5));
  relay.Take(kSecret.substr(5));
  relay.End();
  ASSERT_TRUE(relay.Flush());
  want += "<6>last <token secret>\n";
  EXPECT_EQ(written(fd), want);
  EXPECT_EQ(relay.FirstLine(), "<token secret> and \"<password>\" " + std::string(3000, 'B'));
  ::close(fd);
}

// A reader that takes nothing costs one wait of kOutputStall, not one for
// each line; once it takes something again it is waited for as before.
TEST(BackupRelayTest, AReaderThatTakesNothingIsWaitedForOnce) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Standard error itself, as the night writes its lines there.
  int saved = ::dup(STDERR_FILENO);
  ASSERT_EQ(::dup2(fds[1], STDERR_FILENO), STDERR_FILENO);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  const std::string line(1000, 'x');
  const Deadline far = std::chrono::steady_clock::now() + std::chrono::hours(1);
  auto timed = [&] {
    auto start = std::chrono::steady_clock::now();
    int err = WriteBy(STDERR_FILENO, line, far);
    return std::pair{err, std::chrono::steady_clock::now() - start};
  };
  int result = 0;
  while ((result = timed().first) == 0) {
  }
  EXPECT_EQ(result, ETIMEDOUT);
  auto [again, took] = timed();
  EXPECT_EQ(again, ETIMEDOUT);
  EXPECT_LT(took, kOutputStall / 2);
  char buf[1 << 16];
  while (::read(fds[0], buf, sizeof buf) > 0) {
  }
  EXPECT_EQ(timed().first, 0);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace folvane::backup
