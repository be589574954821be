#include "quote.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace folvane {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `s` (shortest form,
// no surrogates, at most U+10FFFF), or 0 when the first byte does not start one.
size_t utf8SequenceLength(std::string_view s) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  size_t len;
  uint32_t min;
  uint32_t cp;
  if (b0 < 0x80) return 1;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, min = 0x80, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, min = 0x800, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const unsigned char c = static_cast<unsigned char>(s.front());
    const size_t len = utf8SequenceLength(s);
    if (len == 0) {  // A stray byte: show it as is, not as a character.
      out.append("\\x").push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
      s.remove_prefix(1);
      continue;
    }
    if (len == 2 && c == 0xC2 && static_cast<unsigned char>(s[1]) < 0xA0) {
      // U+0080..U+009F, the C1 control characters.
      const unsigned char low = static_cast<unsigned char>(s[1]);
      out.append("\\u00").push_back(kHex[low >> 4]);
      out.push_back(kHex[low & 0x0F]);
      s.remove_prefix(2);
      continue;
    }
    if (len > 1) {
      out.append(s.substr(0, len));
      s.remove_prefix(len);
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\a':
        out.append("\\a");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\v':
        out.append("\\v");
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out.append("\\x").push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0x0F]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    s.remove_prefix(1);
  }
  out.push_back('"');
  return out;
}

std::string FailureText(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text.append(" ").append(Quote(path)).append(": ").append(std::strerror(err));
  return text;
}

}  // namespace folvane
