#include "json-string.h"

#include <cstdint>
#include <cstring>

#include "json.h"

namespace folvane::json {
namespace {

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

}  // namespace

// The output is sized from the raw length up front and written through a
// pointer, a block at a time between escapes; only invalid UTF-8 (one byte
// in, three out) can make it grow.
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
    if (close - s >= Scan::kBlock) {
      int k = Scan::copyToBackslashOrHigh(s, o);
      s += k;
      o += k;
      if (k == Scan::kBlock) continue;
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

std::string EncodeString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace folvane::json
