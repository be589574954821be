#include "json-syntax.h"

#include <algorithm>
#include <bitset>
#include <cstring>

#include "json-scan.h"
#include "json.h"

namespace folvane::json {
namespace {

constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";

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

// One pass over the document with an explicit stack of open containers, so
// that deep nesting costs a bit per level and no native stack. Every method
// that returns a message returns "" when the text read so far is well formed.
class SyntaxChecker {
 public:
  // Notes long values into `longValues` when it is not null.
  explicit SyntaxChecker(std::string_view text, std::vector<LongValue>* longValues);

  // Checks the whole document; on success the long values are sorted.
  [[nodiscard]] std::string Run();

 private:
  // The state machine over the whole document.
  [[nodiscard]] std::string check();
  // Moves i_ past space, tab, CR and LF.
  void skipSpace();
  // At the opening quote; leaves i_ past the closing one.
  [[nodiscard]] std::string string();
  // At a '-' or a digit; leaves i_ past the number.
  [[nodiscard]] std::string number();
  // At the first letter of `word` ("true", "false" or "null"); leaves i_ past it.
  [[nodiscard]] std::string literal(std::string_view word);
  // The message for a literal whose letter k is wrong, at i_. Kept out of
  // literal, which is inline: it runs for every true, false and null.
  std::string wrongLetter(std::string_view word, size_t k) const;

  // A quote, a backslash or a control byte: what ends a plain run in a string.
  static bool isStringSpecial(char c) {
    return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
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

SyntaxChecker::SyntaxChecker(std::string_view text, std::vector<LongValue>* longValues)
    : text_(text), p_(text.data()), n_(text.size()), longValues_(longValues) {}

std::string SyntaxChecker::Run() {
  std::string err = check();
  // Containers are noted at their end, after what they hold.
  if (longValues_ != nullptr && err.empty()) {
    std::sort(longValues_->begin(), longValues_->end(),
              [](const LongValue& a, const LongValue& b) { return a.open < b.open; });
  }
  return err;
}

std::string SyntaxChecker::check() {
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
          return invalidCharacter(text_, i_,
                                  inObject ? "after object key:value pair" : "after array element");
        }
        continue;
      }
    }
  }
}

void SyntaxChecker::skipSpace() {
  while (i_ < n_ && isSpace(p_[i_])) ++i_;
}

std::string SyntaxChecker::string() {
  size_t open = i_++;
  for (;;) {
    // Up to the next quote, backslash or control byte.
    int k = Scan::kBlock;
    while (k == Scan::kBlock && n_ - i_ >= Scan::kBlock) {
      k = Scan::findStringStop(p_ + i_);
      i_ += k;
    }
    if (k == Scan::kBlock) {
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

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?  What may follow is left
// to the caller, so "01" fails as a digit after the value "0".
std::string SyntaxChecker::number() {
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

inline std::string SyntaxChecker::literal(std::string_view word) {
  for (size_t k = 0; k < word.size(); ++k, ++i_) {
    if (i_ >= n_) return std::string(kUnexpectedEnd);
    if (p_[i_] != word[k]) return wrongLetter(word, k);
  }
  return "";
}

std::string SyntaxChecker::wrongLetter(std::string_view word, size_t k) const {
  std::string where = "in literal ";
  where += word;
  where += " (expecting '";
  where += word[k];
  where += "')";
  return invalidCharacter(text_, i_, where);
}

}  // namespace

std::string CheckSyntax(std::string_view text) { return SyntaxChecker(text, nullptr).Run(); }

std::string checkSyntaxNotingLongValues(std::string_view text, std::vector<LongValue>& longValues) {
  return SyntaxChecker(text, &longValues).Run();
}

}  // namespace folvane::json
