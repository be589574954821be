#include "quote.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace folvane {
namespace {

constexpr char kHex[] = "0123456789abcdef";

struct Range {
  uint32_t First, Last;
};

// Characters past U+009F that take no visible place (Unicode 15: the format
// characters, the line and paragraph separators, the spaces other than
// U+0020), in order. A name or path that holds one reads as something else:
// U+202E turns the text after it around, U+200B vanishes.
constexpr Range kUnprintable[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};

bool isUnprintable(uint32_t cp) {
  const Range* r = std::upper_bound(std::begin(kUnprintable), std::end(kUnprintable), cp,
                                    [](uint32_t c, const Range& x) { return c < x.First; });
  return r != std::begin(kUnprintable) && cp <= std::prev(r)->Last;
}

// Decodes the well-formed UTF-8 sequence at the start of `s` (shortest form,
// no surrogates, at most U+10FFFF) into `cp` and returns its length, or 0 when
// the first byte does not start one.
size_t decodeUtf8(std::string_view s, uint32_t& cp) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  size_t len;
  uint32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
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

void appendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out.push_back(kHex[(value >> shift) & 0xF]);
}

// "\u009b" for a character up to U+FFFF, "\U000e0001" past it.
void appendCodePoint(std::string& out, uint32_t cp) {
  if (cp <= 0xFFFF) {
    out.append("\\u");
    appendHex(out, cp, 4);
  } else {
    out.append("\\U");
    appendHex(out, cp, 8);
  }
}

bool isControl(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// The escape of a control character: C0 in its short form where it has one,
// else as "\x1b"; DEL as "\x7f"; C1 as "\u0085".
void appendControl(std::string& out, uint32_t cp) {
  switch (cp) {
    case '\a':
      out.append("\\a");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\v':
      out.append("\\v");
      return;
  }
  if (cp <= 0x7F) {
    out.append("\\x");
    appendHex(out, cp, 2);
  } else {
    appendCodePoint(out, cp);
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    uint32_t cp = 0;
    const size_t len = decodeUtf8(s, cp);
    if (len == 0) {  // A stray byte: show it as is, not as a character.
      out.append("\\x");
      appendHex(out, static_cast<unsigned char>(s.front()), 2);
      s.remove_prefix(1);
      continue;
    }
    if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (isControl(cp)) {
      appendControl(out, cp);
    } else if (cp >= 0xA0 && isUnprintable(cp)) {
      appendCodePoint(out, cp);
    } else {
      out.append(s.substr(0, len));
    }
    s.remove_prefix(len);
  }
  out.push_back('"');
  return out;
}

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    uint32_t cp = 0;
    size_t len = decodeUtf8(s, cp);
    if (len == 0) {
      len = 1;  // kept as it is
    } else if (isControl(cp)) {
      appendControl(out, cp);
      s.remove_prefix(len);
      continue;
    }
    out.append(s.substr(0, len));
    s.remove_prefix(len);
  }
  return out;
}

std::string FailureText(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  // A negative `err` is no errno: the file was found to be no regular file.
  text.append(" ").append(Quote(path)).append(": ");
  text.append(err < 0 ? "not a regular file" : std::strerror(err));
  return text;
}

}  // namespace folvane
