#include "gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace folvane {
namespace {

// No single allocation is made ahead of the data for more than this, whatever
// a compression ratio promises.
constexpr size_t kMaxReserve = size_t{1} << 30;

}  // namespace

std::string InflateGzip(std::string_view compressed, std::string& out) {
  out.clear();
  if (compressed.empty()) return "";
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return "gzip: cannot start inflating";
  std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&zs, &inflateEnd);

  // Text inflates to a few times its size; grow by doubling past that.
  size_t produced = 0;
  out.resize(std::min(std::max(compressed.size() * 4, size_t{4096}), kMaxReserve));
  const auto* in = reinterpret_cast<const Bytef*>(compressed.data());
  size_t inLeft = compressed.size();
  for (;;) {
    if (zs.avail_in == 0 && inLeft > 0) {
      zs.next_in = const_cast<Bytef*>(in);
      zs.avail_in = static_cast<uInt>(std::min<size_t>(inLeft, UINT_MAX));
      in += zs.avail_in;
      inLeft -= zs.avail_in;
    }
    if (produced == out.size()) out.resize(out.size() * 2);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - produced, UINT_MAX));
    uInt before = zs.avail_out;
    int rc = inflate(&zs, Z_NO_FLUSH);
    produced += before - zs.avail_out;
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0 && inLeft == 0) break;
      // Another member follows (or garbage, which its header check refuses).
      if (inflateReset(&zs) != Z_OK) return "gzip: cannot start inflating";
      continue;
    }
    if (rc == Z_OK || rc == Z_BUF_ERROR) {
      // No progress possible: all input used and room left for output.
      if (zs.avail_in == 0 && inLeft == 0 && zs.avail_out > 0)
        return "gzip: unexpected end of stream";
      continue;
    }
    if (rc == Z_MEM_ERROR) return "gzip: out of memory";
    std::string_view msg = zs.msg != nullptr ? zs.msg : "corrupt stream";
    if (msg == "incorrect header check" || msg == "unknown compression method" ||
        msg == "unknown header flags set" || msg == "invalid window size")
      return "gzip: invalid header";
    if (msg == "incorrect data check" || msg == "incorrect length check")
      return "gzip: invalid checksum";
    return "gzip: " + std::string(msg);
  }
  out.resize(produced);
  return "";
}

}  // namespace folvane
