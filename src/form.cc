/*
 * Form-encodes a parameter map in two passes over it: the first adds up the exact length, the
 * second writes the bytes into a string reserved once.
 */
#include "form.h"

#include <cstddef>

namespace folvane {
namespace {

// Letters, digits and "-_.~" stand for themselves; everything else is escaped.
bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Must count just what appendEncoded writes, or the reserved size no longer fits.
size_t encodedSize(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text) n += (isUnreserved(c) || c == ' ') ? 1 : 3;
  return n;
}

void appendEncoded(std::string& out, const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (isUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // With c unsigned, both indexes stay within 0 to 15: byte 0xE9 gives "%E9".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
}

}  // namespace

std::string FormEncode(const std::map<std::string, std::string>& params) {
  // Measure first, so the result is allocated once whatever the input size.
  size_t size = 0;
  for (const auto& [name, value] : params) {
    // Even an empty name and value add 1 for "=", so size is 0 only before the first pair.
    if (size > 0) ++size;  // "&"
    size += encodedSize(name) + 1 + encodedSize(value);
  }
  std::string out;
  out.reserve(size);
  for (const auto& [name, value] : params) {
    if (!out.empty()) out.push_back('&');
    appendEncoded(out, name);
    out.push_back('=');
    appendEncoded(out, value);
  }
  return out;
}

}  // namespace folvane
