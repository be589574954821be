// The JSON reader's strings: finding where a string ends and unescaping it to
// UTF-8. Both run only on text that passed the syntax check (json-syntax.h),
// so they read escapes without checking them; they cannot fail.
#pragma once

#include <string>

#include "json-scan.h"

namespace folvane::json {

// Returns the closing quote of the string whose opening quote is at `q`, or
// `end` if there is none; `plain` tells whether the contents are plain ASCII
// without escapes, so that they can be copied as they are.
// REQUIRES: the string passed the syntax check.
inline const char* findStringEnd(const char* q, const char* end, bool& plain) {
  ++q;
  bool high = false;
  bool escaped = false;
  for (;;) {
    int k = Scan::kBlock;
    while (k == Scan::kBlock && end - q >= Scan::kBlock) {
      k = Scan::findQuoteOrBackslash(q, high);
      q += k;
    }
    if (k == Scan::kBlock) {
      while (q < end && *q != '"' && *q != '\\') high |= static_cast<unsigned char>(*q++) >= 0x80;
    }
    if (q >= end || *q == '"') break;  // the end is not reached in a checked document
    escaped = true;
    q += 2;  // a backslash and the escaped byte, which is never a quote
  }
  plain = !escaped && !high;
  return q;
}

// Decodes the string whose opening quote is at `q` and closing quote at
// `close` into `out`: escapes resolved ("\u" pairs of surrogates forming one
// character), lone surrogates and each byte of invalid UTF-8 replaced by
// U+FFFD. `plain` is what findStringEnd said.
// REQUIRES: the string passed the syntax check.
void decodeString(const char* q, const char* close, bool plain, std::string& out);

}  // namespace folvane::json
