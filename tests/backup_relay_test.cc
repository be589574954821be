#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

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

}  // namespace
}  // namespace folvane::backup
