// The JSON reader's byte level: the byte classes of the grammar and the block
// scans that are the inner loops of every pass over a string. A block scan
// looks at the kBlock bytes at `p` (all of which must be readable) and returns
// the index of the first byte of interest, or kBlock when there is none. It
// cannot fail.
//
// Two kernels do the same work: Sse2Scan, 16 bytes at a time (every x86-64
// has SSE2), and WordScan, 8 bytes tested as one 64-bit word, which is what
// every other machine runs. `Scan` names the one the reader is built with;
// defining FOLVANE_JSON_WORD_SCAN builds it with WordScan on x86-64 too, so
// that the tests cover the portable kernel there.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace folvane::json {

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The value of a hexadecimal digit, or -1 for any other byte.
inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

#if defined(__SSE2__)

struct Sse2Scan {
  static constexpr int kBlock = 16;

  // A quote, a backslash or a control byte (below 0x20).
  static int findStringStop(const char* p);
  // A quote or a backslash. Sets `high` if any byte of the block is 0x80 or
  // more (bytes past the hit too, which only costs the caller a fast path).
  static int findQuoteOrBackslash(const char* p, bool& high);
  // A backslash or a byte of 0x80 or more. Copies the whole block to `out`.
  static int copyToBackslashOrHigh(const char* p, char* out);

 private:
  static __m128i load(const char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
  static __m128i bytesEqual(__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); }
  static int firstSet(int mask) { return mask == 0 ? kBlock : __builtin_ctz(mask); }
};

inline int Sse2Scan::findStringStop(const char* p) {
  __m128i v = load(p);
  __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
  __m128i hit = _mm_or_si128(_mm_or_si128(bytesEqual(v, '"'), bytesEqual(v, '\\')), control);
  return firstSet(_mm_movemask_epi8(hit));
}

inline int Sse2Scan::findQuoteOrBackslash(const char* p, bool& high) {
  __m128i v = load(p);
  high |= _mm_movemask_epi8(v) != 0;
  return firstSet(_mm_movemask_epi8(_mm_or_si128(bytesEqual(v, '"'), bytesEqual(v, '\\'))));
}

inline int Sse2Scan::copyToBackslashOrHigh(const char* p, char* out) {
  __m128i v = load(p);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
  return firstSet(_mm_movemask_epi8(_mm_or_si128(bytesEqual(v, '\\'), v)));
}

#endif

// Each word test sets the high bit of exactly the bytes that have the
// property (no carries between bytes), so the first one is found from the
// mask in either byte order.
struct WordScan {
  static constexpr int kBlock = 8;

  // The same contracts as Sse2Scan's.
  static int findStringStop(const char* p);
  static int findQuoteOrBackslash(const char* p, bool& high);
  static int copyToBackslashOrHigh(const char* p, char* out);

 private:
  static constexpr uint64_t kLows = 0x7F7F7F7F7F7F7F7FULL;
  static constexpr uint64_t kHighs = 0x8080808080808080ULL;
  static constexpr uint64_t kOnes = 0x0101010101010101ULL;

  static uint64_t load(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  }
  // The high bit of each byte of `w` that equals `b`.
  static uint64_t bytesEqual(uint64_t w, unsigned char b) {
    uint64_t x = w ^ (kOnes * b);
    return ~(((x & kLows) + kLows) | x | kLows);
  }
  // The high bit of each byte of `w` below `n`.
  // REQUIRES: n <= 128.
  static uint64_t bytesBelow(uint64_t w, unsigned char n) {
    return ~(((w & kLows) + kOnes * (0x80 - n)) | w) & kHighs;
  }
  static int firstSet(uint64_t mask) {
    if (mask == 0) return kBlock;
    if constexpr (std::endian::native == std::endian::little) {
      return __builtin_ctzll(mask) >> 3;
    } else {
      return __builtin_clzll(mask) >> 3;
    }
  }
};

inline int WordScan::findStringStop(const char* p) {
  uint64_t w = load(p);
  return firstSet(bytesEqual(w, '"') | bytesEqual(w, '\\') | bytesBelow(w, 0x20));
}

inline int WordScan::findQuoteOrBackslash(const char* p, bool& high) {
  uint64_t w = load(p);
  high |= (w & kHighs) != 0;
  return firstSet(bytesEqual(w, '"') | bytesEqual(w, '\\'));
}

inline int WordScan::copyToBackslashOrHigh(const char* p, char* out) {
  uint64_t w = load(p);
  std::memcpy(out, &w, sizeof w);
  return firstSet(bytesEqual(w, '\\') | (w & kHighs));
}

#if defined(__SSE2__) && !defined(FOLVANE_JSON_WORD_SCAN)
using Scan = Sse2Scan;
#else
using Scan = WordScan;
#endif

}  // namespace folvane::json
