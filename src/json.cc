#include "json.h"

#include <algorithm>
#include <bit>
#include <bitset>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace folvane::json {
namespace {

constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";

// Longest stretch of a value quoted in a message.
constexpr size_t kQuoteLimit = 64;

// ---------------------------------------------------------------------------
// Block scans, the inner loops of every pass over a string. Each looks at the
// kBlock bytes at `p` and returns the index of the first byte of interest, or
// kBlock when there is none. With SSE2 (every x86-64) a block is 16 bytes;
// elsewhere it is 8, tested as one 64-bit word.

#if defined(__SSE2__)

constexpr int kBlock = 16;

inline __m128i loadBlock(const char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline __m128i bytesEqual(__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); }

inline int firstSet(int mask) { return mask == 0 ? kBlock : __builtin_ctz(mask); }

// A quote, a backslash or a control byte.
inline int findStringStop(const char* p) {
  __m128i v = loadBlock(p);
  __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
  __m128i hit = _mm_or_si128(_mm_or_si128(bytesEqual(v, '"'), bytesEqual(v, '\\')), control);
  return firstSet(_mm_movemask_epi8(hit));
}

// A quote or a backslash. Sets `high` if any byte of the block is 0x80 or
// more (bytes past the hit too, which only costs the caller a fast path).
inline int findQuoteOrBackslash(const char* p, bool& high) {
  __m128i v = loadBlock(p);
  high |= _mm_movemask_epi8(v) != 0;
  return firstSet(_mm_movemask_epi8(_mm_or_si128(bytesEqual(v, '"'), bytesEqual(v, '\\'))));
}

// A backslash or a byte of 0x80 or more. Copies the whole block to `out`.
inline int copyToBackslashOrHigh(const char* p, char* out) {
  __m128i v = loadBlock(p);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
  return firstSet(_mm_movemask_epi8(_mm_or_si128(bytesEqual(v, '\\'), v)));
}

#else

// Each word test sets the high bit of exactly the bytes that have the
// property (no carries between bytes), so the first one is found from the
// mask in either byte order.
constexpr int kBlock = 8;
constexpr uint64_t kLows = 0x7F7F7F7F7F7F7F7FULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;
constexpr uint64_t kOnes = 0x0101010101010101ULL;

inline uint64_t loadBlock(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

inline uint64_t bytesEqual(uint64_t w, unsigned char b) {
  uint64_t x = w ^ (kOnes * b);
  return ~(((x & kLows) + kLows) | x | kLows);
}

inline uint64_t bytesBelow(uint64_t w, unsigned char n) {  // n <= 128
  return ~(((w & kLows) + kOnes * (0x80 - n)) | w) & kHighs;
}

inline int firstSet(uint64_t mask) {
  if (mask == 0) return kBlock;
  if constexpr (std::endian::native == std::endian::little) {
    return __builtin_ctzll(mask) >> 3;
  } else {
    return __builtin_clzll(mask) >> 3;
  }
}

inline int findStringStop(const char* p) {
  uint64_t w = loadBlock(p);
  return firstSet(bytesEqual(w, '"') | bytesEqual(w, '\\') | bytesBelow(w, 0x20));
}

inline int findQuoteOrBackslash(const char* p, bool& high) {
  uint64_t w = loadBlock(p);
  high |= (w & kHighs) != 0;
  return firstSet(bytesEqual(w, '"') | bytesEqual(w, '\\'));
}

inline int copyToBackslashOrHigh(const char* p, char* out) {
  uint64_t w = loadBlock(p);
  std::memcpy(out, &w, sizeof w);
  return firstSet(bytesEqual(w, '\\') | (w & kHighs));
}

#endif

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---------------------------------------------------------------------------
// Syntax

std::string describeByte(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c > 0x20 && c < 0x7f) return std::string{'\'', static_cast<char>(c), '\''};
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string{'0', 'x', kHex[c >> 4], kHex[c & 15]};
}

std::string invalidCharacter(std::string_view text, size_t at, std::string_view where) {
  std::string msg = "invalid character ";
  msg += describeByte(static_cast<unsigned char>(text[at]));
  msg += ' ';
  msg += where;
  msg += " at offset ";
  msg += std::to_string(at);
  return msg;
}

// Where a long string's quotes or a long container's brackets are, noted by
// the syntax check so that the decoder need not scan such a value once more
// to find its end (a page's HTML, a list's "data" array). Shorter values are
// found again, cheaply, while in cache. Sorted by `open`.
struct LongValue {
  size_t open;   // offset of the opening quote or bracket
  size_t close;  // offset of the closing one
};
constexpr size_t kLongValue = 4096;

// One pass over the document with an explicit stack of open containers, so
// that deep nesting costs a bit per level and no native stack.
class SyntaxChecker {
 public:
  explicit SyntaxChecker(std::string_view text, std::vector<LongValue>* longValues = nullptr)
      : text_(text), p_(text.data()), n_(text.size()), longValues_(longValues) {}

  std::string Run() {
    std::string err = check();
    // Containers are noted at their end, after what they hold.
    if (longValues_ != nullptr && err.empty()) {
      std::sort(longValues_->begin(), longValues_->end(),
                [](const LongValue& a, const LongValue& b) { return a.open < b.open; });
    }
    return err;
  }

  std::string check() {
    if (n_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) {
      return "invalid byte-order mark at offset 0";
    }
    enum class State { kValue, kKey, kAfterValue };
    State state = State::kValue;
    for (;;) {
      skipSpace();
      switch (state) {
        case State::kValue: {
          if (i_ >= n_) return std::string(kUnexpectedEnd);
          char c = p_[i_];
          if (c == '{' || c == '[') {
            if (depth_ == kMaxDepth) {
              return "nesting deeper than " + std::to_string(kMaxDepth) + " levels at offset " +
                     std::to_string(i_);
            }
            isObject_[depth_++] = c == '{';
            if (longValues_ != nullptr) opens_.push_back(i_);
            ++i_;
            skipSpace();
            if (i_ >= n_) return std::string(kUnexpectedEnd);
            if (p_[i_] == (c == '{' ? '}' : ']')) {
              if (longValues_ != nullptr) opens_.pop_back();
              --depth_;
              ++i_;
              state = State::kAfterValue;
            } else if (c == '{') {
              if (p_[i_] != '"') {
                return invalidCharacter(text_, i_, "looking for beginning of object key string");
              }
              state = State::kKey;
            }
            continue;
          }
          std::string err;
          if (c == '"') {
            err = string();
          } else if (c == '-' || isDigit(c)) {
            err = number();
          } else if (c == 't') {
            err = literal("true");
          } else if (c == 'f') {
            err = literal("false");
          } else if (c == 'n') {
            err = literal("null");
          } else {
            return invalidCharacter(text_, i_, "looking for beginning of value");
          }
          if (!err.empty()) return err;
          state = State::kAfterValue;
          continue;
        }
        case State::kKey: {
          // At the key's opening quote.
          if (std::string err = string(); !err.empty()) return err;
          skipSpace();
          if (i_ >= n_) return std::string(kUnexpectedEnd);
          if (p_[i_] != ':') return invalidCharacter(text_, i_, "after object key");
          ++i_;
          state = State::kValue;
          continue;
        }
        case State::kAfterValue: {
          if (depth_ == 0) {
            if (i_ == n_) return "";
            return invalidCharacter(text_, i_, "after top-level value");
          }
          if (i_ >= n_) return std::string(kUnexpectedEnd);
          char c = p_[i_];
          bool inObject = isObject_[depth_ - 1];
          if (c == ',') {
            ++i_;
            if (inObject) {
              skipSpace();
              if (i_ >= n_) return std::string(kUnexpectedEnd);
              if (p_[i_] != '"') {
                return invalidCharacter(text_, i_, "looking for beginning of object key string");
              }
              state = State::kKey;
            } else {
              state = State::kValue;
            }
          } else if (c == (inObject ? '}' : ']')) {
            if (longValues_ != nullptr) {
              size_t open = opens_.back();
              opens_.pop_back();
              // Only the levels the decoder skips or keeps raw (top, element, member):
              // deeper ones, nested by the thousand, would only cost memory and a sort.
              if (depth_ <= 3 && i_ - open >= kLongValue) longValues_->push_back({open, i_});
            }
            ++i_;
            --depth_;
          } else {
            return invalidCharacter(
                text_, i_, inObject ? "after object key:value pair" : "after array element");
          }
          continue;
        }
      }
    }
  }

 private:
  void skipSpace() {
    while (i_ < n_ && isSpace(p_[i_])) ++i_;
  }

  // At the opening quote; leaves i_ past the closing one.
  std::string string() {
    size_t open = i_++;
    for (;;) {
      // Up to the next quote, backslash or control byte.
      int k = kBlock;
      while (k == kBlock && n_ - i_ >= kBlock) {
        k = findStringStop(p_ + i_);
        i_ += k;
      }
      if (k == kBlock) {
        while (i_ < n_ && !isStringSpecial(p_[i_])) ++i_;
      }
      if (i_ >= n_) return std::string(kUnexpectedEnd);
      unsigned char c = p_[i_];
      if (c == '"') {
        if (longValues_ != nullptr && i_ - open >= kLongValue) {
          longValues_->push_back({open, i_});
        }
        ++i_;
        return "";
      }
      if (c < 0x20) return invalidCharacter(text_, i_, "in string literal");
      if (++i_ >= n_) return std::string(kUnexpectedEnd);
      switch (p_[i_]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          ++i_;
          break;
        case 'u':
          ++i_;
          for (int k = 0; k < 4; ++k, ++i_) {
            if (i_ >= n_) return std::string(kUnexpectedEnd);
            if (hexValue(p_[i_]) < 0) {
              return invalidCharacter(text_, i_, "in \\u hexadecimal character escape");
            }
          }
          break;
        default:
          return invalidCharacter(text_, i_, "in string escape code");
      }
    }
  }

  static bool isStringSpecial(char c) {
    return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?  What may follow is left
  // to the caller, so "01" fails as a digit after the value "0".
  std::string number() {
    if (p_[i_] == '-') ++i_;
    if (i_ >= n_) return std::string(kUnexpectedEnd);
    if (p_[i_] == '0') {
      ++i_;
    } else if (isDigit(p_[i_])) {
      while (i_ < n_ && isDigit(p_[i_])) ++i_;
    } else {
      return invalidCharacter(text_, i_, "in numeric literal");
    }
    if (i_ < n_ && p_[i_] == '.') {
      ++i_;
      if (i_ >= n_) return std::string(kUnexpectedEnd);
      if (!isDigit(p_[i_])) {
        return invalidCharacter(text_, i_, "after decimal point in numeric literal");
      }
      while (i_ < n_ && isDigit(p_[i_])) ++i_;
    }
    if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
      ++i_;
      if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) ++i_;
      if (i_ >= n_) return std::string(kUnexpectedEnd);
      if (!isDigit(p_[i_])) {
        return invalidCharacter(text_, i_, "in exponent of numeric literal");
      }
      while (i_ < n_ && isDigit(p_[i_])) ++i_;
    }
    return "";
  }

  std::string literal(std::string_view word) {
    for (size_t k = 0; k < word.size(); ++k, ++i_) {
      if (i_ >= n_) return std::string(kUnexpectedEnd);
      if (p_[i_] != word[k]) {
        std::string where = "in literal ";
        where += word;
        where += " (expecting '";
        where += word[k];
        where += "')";
        return invalidCharacter(text_, i_, where);
      }
    }
    return "";
  }

  std::string_view text_;
  const char* p_;
  size_t n_;
  size_t i_ = 0;
  int depth_ = 0;
  std::bitset<kMaxDepth> isObject_;
  std::vector<LongValue>* longValues_;
  std::vector<size_t> opens_;  // offsets of the open containers' brackets
};

// ---------------------------------------------------------------------------
// Decoding. Runs only on documents that passed the syntax check, so it reads
// structure without re-checking it; every scan still stops at the end of the
// text.

inline const char* skipSpace(const char* q, const char* end) {
  while (q < end && isSpace(*q)) ++q;
  return q;
}

// At an opening quote. Returns the closing quote; `plain` tells whether the
// contents are plain ASCII without escapes, so that they can be copied as is.
const char* findStringEnd(const char* q, const char* end, bool& plain) {
  ++q;
  bool high = false;
  bool escaped = false;
  for (;;) {
    int k = kBlock;
    while (k == kBlock && end - q >= kBlock) {
      k = findQuoteOrBackslash(q, high);
      q += k;
    }
    if (k == kBlock) {
      while (q < end && *q != '"' && *q != '\\') high |= static_cast<unsigned char>(*q++) >= 0x80;
    }
    if (q >= end || *q == '"') break;  // the end is not reached in a checked document
    escaped = true;
    q += 2;  // a backslash and the escaped byte, which is never a quote
  }
  plain = !escaped && !high;
  return q;
}

inline bool isNumberByte(char c) {
  return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Writes `cp` as UTF-8 at `o` and returns the byte after it.
char* putUtf8(char* o, uint32_t cp) {
  if (cp < 0x80) {
    *o++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *o++ = static_cast<char>(0xC0 | (cp >> 6));
    *o++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *o++ = static_cast<char>(0xE0 | (cp >> 12));
    *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *o++ = static_cast<char>(0xF0 | (cp >> 18));
    *o++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return o;
}

constexpr uint32_t kReplacement = 0xFFFD;

// Length of the well-formed UTF-8 sequence at `q` (whose first byte is at
// least 0x80), or 0 if there is none: overlong forms, UTF-16 surrogates,
// code points past U+10FFFF and cut-off sequences are all ill-formed.
inline size_t utf8Length(const unsigned char* q, const unsigned char* end) {
  unsigned char c = q[0];
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - q) < len) return 0;
  if (q[1] < lo || q[1] > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if ((q[k] & 0xC0) != 0x80) return 0;
  }
  return len;
}

uint32_t readHex4(const char* q) {
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) v = v * 16 + hexValue(q[k]);
  return v;
}

// At a backslash inside [.., end); writes what the escape stands for at `o`
// (never more bytes than the escape takes) and returns the byte after it.
const char* unescape(const char* q, const char* end, char*& o) {
  char e = q[1];
  switch (e) {
    case 'b':
      *o++ = '\b';
      return q + 2;
    case 'f':
      *o++ = '\f';
      return q + 2;
    case 'n':
      *o++ = '\n';
      return q + 2;
    case 'r':
      *o++ = '\r';
      return q + 2;
    case 't':
      *o++ = '\t';
      return q + 2;
    case 'u':
      break;
    default:
      *o++ = e;
      return q + 2;  // '"', '\\' or '/'
  }
  uint32_t cp = readHex4(q + 2);
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // A high surrogate counts only with a low one escaped right after it;
    // otherwise the next escape is read on its own.
    if (end - q >= 12 && q[6] == '\\' && q[7] == 'u') {
      uint32_t low = readHex4(q + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        o = putUtf8(o, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
        return q + 12;
      }
    }
    cp = kReplacement;
  } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
    cp = kReplacement;
  }
  o = putUtf8(o, cp);
  return q + 6;
}

// Decodes the string whose opening quote is at `q` and closing quote at
// `close` into `out`. The output is sized from the raw length up front and
// written through a pointer, a block at a time between escapes; only invalid
// UTF-8 (one byte in, three out) can make it grow.
void decodeString(const char* q, const char* close, bool plain, std::string& out) {
  const char* s = q + 1;
  if (plain) {
    out.assign(s, close - s);
    return;
  }
  out.clear();
  out.resize(close - s);
  char* base = out.data();
  char* o = base;
  char* oEnd = base + out.size();
  // Invariant: the room left in the output is at least the input left.
  while (s < close) {
    if (close - s >= kBlock) {
      int k = copyToBackslashOrHigh(s, o);
      s += k;
      o += k;
      if (k == kBlock) continue;
    } else {
      while (s < close && *s != '\\' && static_cast<unsigned char>(*s) < 0x80) *o++ = *s++;
      if (s >= close) break;
    }
    if (*s == '\\') {
      s = unescape(s, close, o);
      continue;
    }
    // Non-ASCII text tends to come in runs of such characters.
    size_t len;
    while ((len = utf8Length(reinterpret_cast<const unsigned char*>(s),
                             reinterpret_cast<const unsigned char*>(close))) != 0) {
      if (close - s >= 4) {
        std::memcpy(o, s, 4);  // room: the input left is at least as long
      } else {
        std::memcpy(o, s, len);
      }
      o += len;
      s += len;
      if (s >= close || static_cast<unsigned char>(*s) < 0x80) break;
    }
    if (len != 0) continue;
    if (oEnd - o < (close - s) + 2) {
      size_t used = o - base;
      out.resize(out.size() + out.size() / 2 + 16);
      base = out.data();
      o = base + used;
      oEnd = base + out.size();
    }
    o = putUtf8(o, kReplacement);
    ++s;
  }
  out.resize(o - base);
}

// At most kQuoteLimit bytes of `text`, cut at a character boundary, with
// "..." when something was cut.
std::string quoteLimited(std::string_view text) {
  if (text.size() <= kQuoteLimit) return std::string(text);
  size_t cut = kQuoteLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return std::string(text.substr(0, cut)) + "...";
}

// Integers: no fraction, no exponent, within int64_t. "-0" is 0.
bool parseInteger(std::string_view text, int64_t& value) {
  size_t k = 0;
  bool negative = text[0] == '-';
  if (negative) k = 1;
  uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (; k < text.size(); ++k) {
    char c = text[k];
    if (!isDigit(c)) return false;  // '.', 'e' or 'E'
    uint64_t d = c - '0';
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  value = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// Lower-case field key against a document key, ignoring ASCII case; "ſ"
// (U+017F) folds to "s" and the Kelvin sign (U+212A) to "k".
bool foldEquals(std::string_view field, std::string_view key) {
  size_t k = 0;
  for (char f : field) {
    if (k >= key.size()) return false;
    char c = key[k];
    if (c == f || (c >= 'A' && c <= 'Z' && c + ('a' - 'A') == f) ||
        (c >= 'a' && c <= 'z' && c - ('a' - 'A') == f)) {
      ++k;
    } else if ((f == 's' || f == 'S') && key.substr(k, 2) == "\xC5\xBF") {
      k += 2;
    } else if ((f == 'k' || f == 'K') && key.substr(k, 3) == "\xE2\x84\xAA") {
      k += 3;
    } else {
      return false;
    }
  }
  return k == key.size();
}

class Decoder {
 public:
  Decoder(std::string_view text, std::string_view record, std::span<const LongValue> longValues)
      : begin_(text.data()),
        end_(text.data() + text.size()),
        record_(record),
        longValues_(longValues) {}

  // The long value that opens at `q`, if any. Decoding only moves forward, so
  // one cursor over the sorted table serves every lookup.
  const LongValue* longValueAt(const char* q) {
    size_t at = q - begin_;
    while (nextLong_ < longValues_.size() && longValues_[nextLong_].open < at) ++nextLong_;
    if (nextLong_ < longValues_.size() && longValues_[nextLong_].open == at) {
      return &longValues_[nextLong_++];
    }
    return nullptr;
  }

  // At an opening quote: the closing quote, and whether the contents can be
  // copied as they are.
  const char* stringEnd(const char* q, bool& plain) {
    if (const LongValue* v = longValueAt(q)) {
      plain = false;
      return begin_ + v->close;
    }
    return findStringEnd(q, end_, plain);
  }

  // Past the value at `q`. Long containers are jumped over; others are
  // skipped by counting brackets outside strings: linear, and no recursion
  // however deep they nest.
  const char* skipValue(const char* q) {
    bool plain;
    char c = *q;
    if (c == '"') return stringEnd(q, plain) + 1;
    if (c == 't' || c == 'n') return q + 4;
    if (c == 'f') return q + 5;
    if (c != '{' && c != '[') {
      while (q < end_ && isNumberByte(*q)) ++q;
      return q;
    }
    if (const LongValue* v = longValueAt(q)) return begin_ + v->close + 1;
    int depth = 0;
    while (q < end_) {
      c = *q;
      if (c == '"') {
        q = stringEnd(q, plain) + 1;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return q + 1;
      }
      ++q;
    }
    return q;
  }

  // At '{'. Returns a message only for a failure that stops decoding at once;
  // mismatches are kept in mismatch_.
  std::string decodeObject(const char*& q, std::span<const Field> fields) {
    q = skipSpace(q + 1, end_);
    if (*q == '}') {
      ++q;
      return "";
    }
    for (;;) {
      bool plainKey;
      const char* keyClose = stringEnd(q, plainKey);
      std::string_view rawKey(q + 1, keyClose - (q + 1));
      std::string_view key = rawKey;
      if (!plainKey && rawKey.find('\\') != std::string_view::npos) {
        decodeString(q, keyClose, false, keyBuffer_);
        key = keyBuffer_;
      }
      q = skipSpace(keyClose + 1, end_);
      q = skipSpace(q + 1, end_);  // past ':'
      const Field* field = match(fields, key);
      if (field == nullptr) {
        q = skipValue(q);
      } else if (std::string err = decodeMember(q, *field, rawKey); !err.empty()) {
        return err;
      }
      q = skipSpace(q, end_);
      if (*q++ == '}') return "";
      q = skipSpace(q, end_);  // past ','
    }
  }

  // Records the first mismatch; later ones are dropped.
  void mismatch(const char* value, std::string_view into, std::string_view want, bool showNumber) {
    if (!mismatch_.empty()) return;
    mismatch_ = "cannot decode ";
    mismatch_ += describeValue(value, showNumber);
    mismatch_ += " into ";
    mismatch_ += into;
    mismatch_ += ": ";
    mismatch_ += want;
  }

  std::string takeMismatch() { return std::move(mismatch_); }

  const char* end() const { return end_; }

 private:
  static const Field* match(std::span<const Field> fields, std::string_view key) {
    for (const Field& f : fields) {
      if (f.Key == key) return &f;
    }
    // The field keys are lower-case ASCII, so a key without upper-case
    // letters or non-ASCII bytes can only match one exactly.
    bool mayFold = false;
    for (char c : key) mayFold |= (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
    if (!mayFold) return nullptr;
    for (const Field& f : fields) {
      if (foldEquals(f.Key, key)) return &f;
    }
    return nullptr;
  }

  std::string describeValue(const char* v, bool showNumber) {
    switch (*v) {
      case '"':
        return "string";
      case '{':
        return "object";
      case '[':
        return "array";
      case 't':
        return "true";
      case 'f':
        return "false";
      case 'n':
        return "null";
    }
    if (!showNumber) return "number";
    const char* e = skipValue(v);
    return "number " + quoteLimited(std::string_view(v, e - v));
  }

  std::string fieldName(std::string_view rawKey) const {
    std::string s(record_);
    s += " field \"";
    s += quoteLimited(rawKey);
    s += '"';
    return s;
  }

  // At the member's value; leaves q past it.
  std::string decodeMember(const char*& q, const Field& field, std::string_view rawKey) {
    const char* v = q;
    // A string's end is found once, with what its decoding needs to know.
    bool plain = false;
    const char* close = nullptr;
    if (*v == '"') {
      close = stringEnd(v, plain);
      q = close + 1;
    } else {
      q = skipValue(v);
    }
    if (auto* raw = std::get_if<RawJson*>(&field.Into)) {
      // Any value is kept as written; a null only when nothing came before, so
      // that a later null does not replace an earlier value here either.
      if (*v != 'n' || (*raw)->Text.empty()) (*raw)->Text.assign(v, q - v);
      return "";
    }
    if (*v == 'n') return "";  // null leaves the field as it is
    if (auto* i = std::get_if<int64_t*>(&field.Into)) {
      int64_t value;
      if ((*v == '-' || isDigit(*v)) && parseInteger(std::string_view(v, q - v), value)) {
        **i = value;
      } else {
        mismatch(v, fieldName(rawKey), "want an integer", true);
      }
    } else if (auto* s = std::get_if<std::string*>(&field.Into)) {
      if (*v == '"') {
        decodeString(v, close, plain, **s);
      } else {
        mismatch(v, fieldName(rawKey), "want a string", true);
      }
    } else if (auto* b = std::get_if<bool*>(&field.Into)) {
      if (*v == 't' || *v == 'f') {
        **b = *v == 't';
      } else {
        mismatch(v, fieldName(rawKey), "want a boolean", true);
      }
    } else if (auto* t = std::get_if<Timestamp*>(&field.Into)) {
      if (*v != '"') {
        return "cannot decode " + describeValue(v, true) + " into " + fieldName(rawKey) +
               ": want an RFC 3339 timestamp string";
      }
      // The raw characters count: an escape sequence is not a timestamp.
      std::string_view raw(v + 1, q - v - 2);
      std::optional<Timestamp> parsed;
      if (raw.find('\\') == std::string_view::npos) parsed = ParseRfc3339(raw);
      if (!parsed) {
        return "cannot decode \"" + quoteLimited(raw) + "\" into " + fieldName(rawKey) +
               ": not an RFC 3339 timestamp";
      }
      **t = *parsed;
    }
    return "";
  }

  const char* begin_;
  const char* end_;
  std::string_view record_;
  std::span<const LongValue> longValues_;
  size_t nextLong_ = 0;
  std::string mismatch_;
  std::string keyBuffer_;  // unescaped keys, reused from key to key
};

}  // namespace

std::string CheckSyntax(std::string_view text) { return SyntaxChecker(text).Run(); }

std::string DecodeObject(std::string_view text, std::string_view record,
                         std::span<const Field> fields) {
  std::vector<LongValue> longValues;
  if (std::string err = SyntaxChecker(text, &longValues).Run(); !err.empty()) return err;
  Decoder d(text, record, longValues);
  const char* q = skipSpace(text.data(), d.end());
  if (*q == 'n') return "";
  if (*q != '{') {
    d.mismatch(q, record, "want an object", false);
    return d.takeMismatch();
  }
  if (std::string err = d.decodeObject(q, fields); !err.empty()) return err;
  return d.takeMismatch();
}

std::string DecodeObjectArray(std::string_view text, std::string_view record,
                              const std::function<std::span<const Field>()>& add) {
  std::vector<LongValue> longValues;
  if (std::string err = SyntaxChecker(text, &longValues).Run(); !err.empty()) return err;
  Decoder d(text, record, longValues);
  const char* end = d.end();
  const char* q = skipSpace(text.data(), end);
  if (*q == 'n') return "";
  if (*q != '[') {
    d.mismatch(q, std::string(record) + " list", "want an array", false);
    return d.takeMismatch();
  }
  q = skipSpace(q + 1, end);
  if (*q == ']') return "";
  std::string element = std::string(record) + " list element";
  for (;;) {
    std::span<const Field> fields = add();
    if (*q == '{') {
      if (std::string err = d.decodeObject(q, fields); !err.empty()) return err;
    } else {
      if (*q != 'n') d.mismatch(q, element, "want an object", false);
      q = d.skipValue(q);
    }
    q = skipSpace(q, end);
    if (*q++ == ']') break;
    q = skipSpace(q, end);  // past ','
  }
  return d.takeMismatch();
}

}  // namespace folvane::json
