#include "gzip.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <memory>
#include <utility>

namespace folvane {
namespace {

// Inflated output is taken from zlib in pieces of this size.
constexpr uInt kInflatePiece = 256 * 1024;

// A size in bytes as messages give it: "1 GiB", "64 KiB" or "1000 bytes".
std::string sizeText(size_t bytes) {
  for (auto [shift, unit] : {std::pair{30, " GiB"}, {20, " MiB"}, {10, " KiB"}}) {
    size_t whole = size_t{1} << shift;
    if (bytes >= whole && bytes % whole == 0) return std::to_string(bytes >> shift) + unit;
  }
  return std::to_string(bytes) + " bytes";
}

}  // namespace

bool AppendWithin(std::string& s, std::string_view data, size_t limit) {
  if (data.size() > limit - s.size()) return false;
  if (data.size() > s.capacity() - s.size()) {
    // A fresh string takes the capacity asked for, where reserve on a full
    // one may double past it.
    std::string bigger;
    bigger.reserve(
        std::min(std::bit_ceil(std::max(s.capacity() * 2, s.size() + data.size())), limit));
    bigger.append(s);
    s.swap(bigger);
  }
  s.append(data);
  return true;
}

std::string InflateGzip(std::string_view compressed, size_t limit, std::string& out) {
  out.clear();
  if (compressed.empty()) return "";
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return "gzip: cannot start inflating";
  std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&zs, &inflateEnd);

  // Inflated a piece at a time and appended, so that memory follows what the
  // stream really holds (nothing is zero-filled ahead of it). Text inflates to
  // a few times its size; the string grows by doubling past that.
  out.reserve(std::min(std::bit_ceil(std::max(compressed.size() * 4, size_t{4096})), limit));
  std::unique_ptr<Bytef[]> piece(new Bytef[kInflatePiece]);
  const auto* in = reinterpret_cast<const Bytef*>(compressed.data());
  size_t inLeft = compressed.size();
  for (;;) {
    if (zs.avail_in == 0 && inLeft > 0) {
      zs.next_in = const_cast<Bytef*>(in);
      zs.avail_in = static_cast<uInt>(std::min<size_t>(inLeft, UINT_MAX));
      in += zs.avail_in;
      inLeft -= zs.avail_in;
    }
    zs.next_out = piece.get();
    zs.avail_out = kInflatePiece;
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t produced = kInflatePiece - zs.avail_out;
    if (!AppendWithin(out, {reinterpret_cast<const char*>(piece.get()), produced}, limit))
      return "gzip: the body inflates to more than " + sizeText(limit);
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
  return "";
}

}  // namespace folvane
