#include "gzip.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <memory>
#include <system_error>
#include <utility>

namespace folvane {
namespace {

// Inflated output is taken from zlib in pieces of this size.
constexpr uInt kInflatePiece = 256 * 1024;

// What a deflate stream refers back to at most, and so what primes a piece.
constexpr size_t kWindow = size_t{32} << 10;

// The gzip header zlib writes itself at level 6: no name, no time, Unix.
constexpr unsigned char kGzipHeader[] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};

// `piece` deflated raw at level 6 after `window`, ending with a sync flush
// (a final block when `last`); its CRC-32 and size beside it.
struct DeflatedPiece {
  std::string Bytes;
  uLong Crc = 0;
};

DeflatedPiece deflatePiece(const std::string& piece, const std::string& window, bool last) {
  DeflatedPiece d;
  z_stream zs{};
  if (deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return d;
  std::unique_ptr<z_stream, decltype(&deflateEnd)> guard(&zs, &deflateEnd);
  if (!window.empty() && deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(window.data()),
                                              static_cast<uInt>(window.size())) != Z_OK) {
    return d;
  }
  std::string bytes(deflateBound(&zs, piece.size()) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
  zs.avail_in = static_cast<uInt>(piece.size());
  size_t used = 0;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(bytes.data() + used);
    zs.avail_out = static_cast<uInt>(bytes.size() - used);
    int z = deflate(&zs, last ? Z_FINISH : Z_SYNC_FLUSH);
    used = bytes.size() - zs.avail_out;
    if (z == Z_STREAM_ERROR) return d;
    // Done once all is taken and the flush had room to end.
    if (last ? z == Z_STREAM_END : zs.avail_in == 0 && zs.avail_out != 0) break;
    bytes.resize(bytes.size() * 2);
  }
  bytes.resize(used);
  d.Bytes = std::move(bytes);
  d.Crc = crc32_z(0, reinterpret_cast<const Bytef*>(piece.data()), piece.size());
  return d;
}

// A size in bytes as messages give it: "1 GiB", "64 KiB" or "1000 bytes".
std::string sizeText(size_t bytes) {
  for (auto [shift, unit] : {std::pair{30, " GiB"}, {20, " MiB"}, {10, " KiB"}}) {
    size_t whole = size_t{1} << shift;
    if (bytes >= whole && bytes % whole == 0) return std::to_string(bytes >> shift) + unit;
  }
  return std::to_string(bytes) + " bytes";
}

}  // namespace

ParallelGzip::ParallelGzip(std::function<int(std::string_view)> out, size_t threads)
    : out_(std::move(out)), threads_(std::max<size_t>(threads, 1)) {}

ParallelGzip::~ParallelGzip() {
  for (auto& piece : pieces_) {
    if (piece.valid()) piece.wait();
  }
}

int ParallelGzip::writeOldest() {
  Deflated d = pieces_.front().get();
  pieces_.pop_front();
  if (d.Bytes.empty()) return ENOMEM;
  crc_ = crc32_combine(crc_, d.Crc, static_cast<z_off_t>(d.Size));
  return out_(d.Bytes);
}

int ParallelGzip::write(std::string piece, bool last) {
  // Nothing to deflate: a sync flush of nothing would only add its marker.
  if (piece.empty() && !last) return 0;
  if (!started_) {
    started_ = true;
    if (int err = out_({reinterpret_cast<const char*>(kGzipHeader), sizeof kGzipHeader});
        err != 0) {
      return err;
    }
  }
  std::string window = window_;
  if (piece.size() >= kWindow) {
    window_.assign(piece, piece.size() - kWindow);
  } else {
    window_.append(piece);
    if (window_.size() > kWindow) window_.erase(0, window_.size() - kWindow);
  }
  size_ += piece.size();
  auto job = [piece = std::move(piece), window = std::move(window), last] {
    DeflatedPiece p = deflatePiece(piece, window, last);
    return Deflated{std::move(p.Bytes), p.Crc, piece.size()};
  };
  try {
    pieces_.push_back(std::async(std::launch::async, std::move(job)));
  } catch (const std::system_error&) {
    return ENOMEM;  // no thread to be had
  }
  while (pieces_.size() >= threads_ || (last && !pieces_.empty())) {
    if (int err = writeOldest(); err != 0) return err;
  }
  if (!last) return 0;
  unsigned char trailer[8];
  for (int i = 0; i < 4; ++i) {
    trailer[i] = static_cast<unsigned char>(crc_ >> (8 * i));
    trailer[4 + i] = static_cast<unsigned char>(size_ >> (8 * i));
  }
  return out_({reinterpret_cast<const char*>(trailer), sizeof trailer});
}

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
