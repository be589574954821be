#include "gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace folvane {
namespace {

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

TEST(InflateGzip, MembersAndFailures) {
  const std::string text(300000, 'x');
  const std::string one = gzipped(text);
  std::string out;
  EXPECT_EQ(InflateGzip(one, out), "");
  EXPECT_EQ(out, text);
  EXPECT_EQ(InflateGzip(gzipped("ab") + gzipped("") + gzipped("cd"), out), "");
  EXPECT_EQ(out, "abcd");
  EXPECT_EQ(InflateGzip("", out), "");
  EXPECT_EQ(out, "");

  std::string crc = one;
  crc[crc.size() - 8] ^= 1;
  std::string size = one;
  size[size.size() - 1] ^= 1;
  std::string corrupt = gzipped("some text that is not all the same, to get a real tree");
  corrupt[12] ^= 0x55;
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
  for (const auto& c : bad) EXPECT_EQ(InflateGzip(c.in, out), c.cause) << c.in.size();
  std::string cause = InflateGzip(corrupt, out);
  EXPECT_EQ(cause.rfind("gzip: ", 0), 0u) << cause;
}

}  // namespace
}  // namespace folvane
