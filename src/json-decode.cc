// The JSON reader's second pass: decoding a checked document into the
// caller's records through their field tables.
#include <optional>
#include <vector>

#include "json-scan.h"
#include "json-string.h"
#include "json-syntax.h"
#include "json.h"
#include "quote.h"

namespace folvane::json {
namespace {

// Longest stretch of a value quoted in a message.
constexpr size_t kQuoteLimit = 64;

inline const char* skipSpace(const char* q, const char* end) {
  while (q < end && isSpace(*q)) ++q;
  return q;
}

inline bool isNumberByte(char c) {
  return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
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

// Reads the structure of a document without re-checking it; every scan still
// stops at the end of the text. Methods that take a position `q` expect it at
// the first byte of a value (or of the member named), with white space
// skipped.
// REQUIRES: the document passed the syntax check, which noted `longValues`.
class Decoder {
 public:
  Decoder(std::string_view text, std::string_view record, std::span<const LongValue> longValues);

  // At '{'. Leaves q past the object. Returns a message only for a failure
  // that stops decoding at once; mismatches are kept for takeMismatch.
  [[nodiscard]] std::string decodeObject(const char*& q, std::span<const Field> fields);
  // Past the value at `q`.
  const char* skipValue(const char* q);
  // Records a mismatch of the value at `value` for `into`; only the first counts.
  void mismatch(const char* value, std::string_view into, std::string_view want, bool showNumber);
  // The first mismatch's message, or "" when there was none.
  [[nodiscard]] std::string takeMismatch() { return std::move(mismatch_); }
  // The end of the document.
  const char* end() const { return end_; }

 private:
  // The long value that opens at `q`, if any.
  const LongValue* longValueAt(const char* q);
  // At an opening quote: the closing quote, and whether the contents can be
  // copied as they are.
  const char* stringEnd(const char* q, bool& plain);
  // At the member's value; leaves q past it. Returns a message like decodeObject.
  [[nodiscard]] std::string decodeMember(const char*& q, const Field& field,
                                         std::string_view rawKey);
  // The field `key` matches: exactly first, then folding case.
  static const Field* match(std::span<const Field> fields, std::string_view key);
  // The value at `v` as a message names it: "string", "number 1.5", ...
  std::string describeValue(const char* v, bool showNumber);
  // `Page field "Slug"`.
  std::string fieldName(std::string_view rawKey) const;

  const char* begin_;
  const char* end_;
  std::string_view record_;
  std::span<const LongValue> longValues_;
  size_t nextLong_ = 0;
  std::string mismatch_;
  std::string keyBuffer_;  // unescaped keys, reused from key to key
};

Decoder::Decoder(std::string_view text, std::string_view record,
                 std::span<const LongValue> longValues)
    : begin_(text.data()),
      end_(text.data() + text.size()),
      record_(record),
      longValues_(longValues) {}

// The three lookups made for every key and value are marked inline so that
// the compiler inlines them into the loops (the other methods are left to its
// judgement: marking them too keeps decodeMember out of decodeObject).
//
// Decoding only moves forward, so one cursor over the sorted table serves
// every lookup.
inline const LongValue* Decoder::longValueAt(const char* q) {
  size_t at = q - begin_;
  while (nextLong_ < longValues_.size() && longValues_[nextLong_].open < at) ++nextLong_;
  if (nextLong_ < longValues_.size() && longValues_[nextLong_].open == at) {
    return &longValues_[nextLong_++];
  }
  return nullptr;
}

inline const char* Decoder::stringEnd(const char* q, bool& plain) {
  if (const LongValue* v = longValueAt(q)) {
    plain = false;
    return begin_ + v->close;
  }
  return findStringEnd(q, end_, plain);
}

// Long containers are jumped over; others are skipped by counting brackets
// outside strings: linear, and no recursion however deep they nest.
const char* Decoder::skipValue(const char* q) {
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

std::string Decoder::decodeObject(const char*& q, std::span<const Field> fields) {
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

void Decoder::mismatch(const char* value, std::string_view into, std::string_view want,
                       bool showNumber) {
  if (!mismatch_.empty()) return;
  mismatch_ = "cannot decode ";
  mismatch_ += describeValue(value, showNumber);
  mismatch_ += " into ";
  mismatch_ += into;
  mismatch_ += ": ";
  mismatch_ += want;
}

// The field keys are lower-case ASCII, so a key without upper-case letters
// or non-ASCII bytes can only match one exactly.
inline const Field* Decoder::match(std::span<const Field> fields, std::string_view key) {
  for (const Field& f : fields) {
    if (f.Key == key) return &f;
  }
  bool mayFold = false;
  for (char c : key) mayFold |= (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
  if (!mayFold) return nullptr;
  for (const Field& f : fields) {
    if (foldEquals(f.Key, key)) return &f;
  }
  return nullptr;
}

std::string Decoder::describeValue(const char* v, bool showNumber) {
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

std::string Decoder::fieldName(std::string_view rawKey) const {
  std::string s(record_);
  s += " field \"";
  s += quoteLimited(rawKey);
  s += '"';
  return s;
}

std::string Decoder::decodeMember(const char*& q, const Field& field, std::string_view rawKey) {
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
    if (*v != 'n' || (*raw)->Text.empty()) (*raw)->Text = std::string_view(v, q - v);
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
  } else if (std::holds_alternative<const UnkeptText*>(field.Into)) {
    if (*v != '"') mismatch(v, fieldName(rawKey), "want a string", true);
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
      // Quoted as names are: the text is the server's, and may hold any
      // character that JSON lets through raw (DEL, U+009B, U+202E).
      return "cannot decode " + Quote(quoteLimited(raw)) + " into " + fieldName(rawKey) +
             ": not an RFC 3339 timestamp";
    }
    **t = *parsed;
  }
  return "";
}

}  // namespace

std::string DecodeObject(std::string_view text, std::string_view record,
                         std::span<const Field> fields) {
  std::vector<LongValue> longValues;
  if (std::string err = checkSyntaxNotingLongValues(text, longValues); !err.empty()) return err;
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
  if (std::string err = checkSyntaxNotingLongValues(text, longValues); !err.empty()) return err;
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
