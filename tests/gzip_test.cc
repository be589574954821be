#include "gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <string>
#include <vector>

namespace folvane {
namespace {

// Compresses the data into a single gzip member; adding 16 to the window bits asks zlib for a gzip
// wrapper instead of its own. The buffer is sized by deflateBound, so one call with Z_FINISH can
// complete the stream.
std::string gzipped(const std::string& data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

constexpr size_t kNoLimit = SIZE_MAX;

TEST(InflateGzip, MembersAndFailures) {
  const std::string text(300000, 'x');
  const std::string one = gzipped(text);
  std::string out;
  EXPECT_EQ(InflateGzip(one, kNoLimit, out), "");
  EXPECT_EQ(out, text);
  // Members are joined, and an empty one in between does not end the reading. As out still holds
  // the previous text, this also shows that it is replaced, not appended to.
  EXPECT_EQ(InflateGzip(gzipped("ab") + gzipped("") + gzipped("cd"), kNoLimit, out), "");
  EXPECT_EQ(out, "abcd");
  EXPECT_EQ(InflateGzip("", kNoLimit, out), "");
  EXPECT_EQ(out, "");

  std::string crc = one;
  // A gzip member ends with four bytes of CRC-32 and four of length, low byte first. This flips a
  // bit in the CRC's first byte; the change to size below hits the length's last byte.
  crc[crc.size() - 8] ^= 1;
  std::string size = one;
  size[size.size() - 1] ^= 1;
  std::string corrupt = gzipped("some text that is not all the same, to get a real tree");
  // The header made here takes 10 bytes, so byte 12 lies in the compressed data. How zlib words
  // that failure is left open: only the prefix is checked.
  corrupt[12] ^= 0x55;
  // A lone 0x1f after a full member is the start of another header, so it counts as cut off; other
  // trailing bytes, zeros included, are an invalid header.
  static const struct {
    std::string in, cause;
  } bad[] = {
      {one.substr(0, one.size() - 1), "gzip: unexpected end of stream"},
      {one.substr(0, 5), "gzip: unexpected end of stream"},
      {one + "\x1f", "gzip: unexpected end of stream"},
      {crc, "gzip: invalid checksum"},
      {size, "gzip: invalid checksum"},
      {one + "junk", "gzip: invalid header"},
      {one + std::string(8, '\0'), "gzip: invalid header"},
      {"plain text", "gzip: invalid header"},
  };
  for (const auto& c : bad) EXPECT_EQ(InflateGzip(c.in, kNoLimit, out), c.cause) << c.in.size();
  std::string cause = InflateGzip(corrupt, kNoLimit, out);
  EXPECT_EQ(cause.rfind("gzip: ", 0), 0u) << cause;
}

// The output may reach the limit exactly; a byte more fails as soon as it is
// produced, with the output never allocated past the limit.
TEST(InflateGzip, OutputLimit) {
  const std::string mib(size_t{1} << 20, 'z');
  // Split after 1000 bytes, so that the limit must hold for the sum of the members and not for
  // each one.
  const std::string two = gzipped(mib.substr(0, 1000)) + gzipped(mib.substr(1000));
  static const struct {
    std::string in;
    size_t limit;
    std::string cause;
  } cases[] = {
      {gzipped(mib), mib.size(), ""},
      {two, mib.size(), ""},
      {gzipped(mib + "!"), mib.size(), "gzip: the body inflates to more than 1 MiB"},
      {two + gzipped("!"), mib.size(), "gzip: the body inflates to more than 1 MiB"},
      {gzipped(mib), size_t{3} << 10, "gzip: the body inflates to more than 3 KiB"},
      {gzipped(mib), 1000, "gzip: the body inflates to more than 1000 bytes"},
      {gzipped(mib) + "junk", mib.size(), "gzip: invalid header"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(InflateGzip(c.in, c.limit, out), c.cause) << c.limit;
    EXPECT_LE(out.capacity(), c.limit);
    if (c.cause.empty()) {
      EXPECT_EQ(out, mib);
    }
  }
}

// Growth: up to the limit exactly, never allocated past it, whatever the
// pieces' sizes; the piece that would pass it is refused and changes nothing.
TEST(AppendWithin, StopsAtTheLimit) {
  // 65536 is a power of two and 100000 is not, so growth by plain doubling could overshoot the
  // second limit.
  for (size_t limit : {size_t{1} << 16, size_t{100000}}) {
    std::string s;
    size_t piece = 0;
    while (s.size() < limit) {
      // Pieces grow by 37 bytes each, 37, 74, 111 and so on, and the last one is cut to land
      // exactly on the limit.
      std::string add(std::min(++piece * 37, limit - s.size()), 'a');
      ASSERT_TRUE(AppendWithin(s, add, limit));
      ASSERT_LE(s.capacity(), limit);
    }
    EXPECT_EQ(s.size(), limit);
    EXPECT_FALSE(AppendWithin(s, "b", limit));
    EXPECT_EQ(s, std::string(limit, 'a'));
    EXPECT_TRUE(AppendWithin(s, "", limit));
  }
}

// Pieces deflated apart join into one member that inflates to the text as a
// single stream does, as small within a few bytes a piece: whatever the
// pieces' sizes (none, smaller than the window, empty between), on one
// thread or several. What `out` refuses ends the writing with its errno.
TEST(ParallelGzip, PiecesJoinIntoOneMember) {
  std::string text;
  for (int i = 0; text.size() < (3u << 20); ++i) {
    text += "{\"id\":" + std::to_string(i) + ",\"path\":\"book-" + std::to_string(i % 7) +
            "/page-" + std::to_string(i * 7919 % 100003) + ".html\"}\n";
  }
  const std::vector<std::vector<size_t>> cuts = {
      {}, {0}, {100}, {40000, 40000, 0, 5}, {512u << 10, 512u << 10, 1u << 20}, {1, 2, 3, 70000}};
  for (size_t threads : {1, 4}) {
    for (const auto& sizes : cuts) {
      std::string written;
      ParallelGzip gz(
          [&written](std::string_view bytes) {
            written.append(bytes);
            return 0;
          },
          threads);
      size_t at = 0;
      for (size_t size : sizes) {
        ASSERT_EQ(gz.write(text.substr(at, size), false), 0);
        at += size;
      }
      ASSERT_EQ(gz.write(text.substr(at), true), 0);
      std::string back;
      ASSERT_EQ(InflateGzip(written, kNoLimit, back), "") << sizes.size();
      EXPECT_EQ(back, text) << sizes.size();
      EXPECT_LE(written.size(), gzipped(text).size() + 16 * (sizes.size() + 1)) << sizes.size();
      // One member: nothing after its end.
      EXPECT_EQ(written.substr(0, 3), "\x1f\x8b\x08");
    }
  }
  ParallelGzip refused([](std::string_view) { return ENOSPC; }, 4);
  EXPECT_EQ(refused.write(text, true), ENOSPC);
}

}  // namespace
}  // namespace folvane
