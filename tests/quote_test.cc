#include "quote.h"

#include <gtest/gtest.h>

#include <string>

namespace folvane {
namespace {

TEST(QuoteTest, EscapesQuotesBackslashesAndControlBytes) {
  static const struct {
    std::string in, out;
  } cases[] = {
      {"http://h/a", R"("http://h/a")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\a\b\f\v", R"("\n\r\t\a\b\f\v")"},
      {std::string("x\0y", 3), R"("x\x00y")"},
      {"\x1b\x7f", R"("\x1b\x7f")"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},  // UTF-8 kept
      {"\xc2\x85", R"("\u0085")"},                                   // C1 control
      {"\xff\xc3", R"("\xff\xc3")"},                                 // stray bytes
      {"\xc0\xaf", R"("\xc0\xaf")"},                                 // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                         // surrogate
      // Characters that print nothing, or turn or break the text around them.
      {"abc\xe2\x80\xaetxt.exe", R"("abc\u202etxt.exe")"},  // U+202E
      {"\xef\xbb\xbfx\xe2\x80\x8by", R"("\ufeffx\u200by")"},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c",
       R"("a\u2028b\u2029c")"},
      {"no\xc2\xa0"
       "break\xc2\xad"
       "soft",
       R"("no\u00a0break\u00adsoft")"},
      {"\xf3\xa0\x80\x81tag", R"("\U000e0001tag")"},
      {"\xe3\x80\x80\xe2\x80\xaf", R"("\u3000\u202f")"},  // spaces other than U+0020
      // Printable neighbours of those stay as they are.
      {"\xc2\xa1\xe2\x80\x90\xe2\x80\xb0\xef\xbf\xbd a",
       "\"\xc2\xa1\xe2\x80\x90\xe2\x80\xb0\xef\xbf\xbd a\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

TEST(EscapeControlsTest, EscapesOnlyControlCharacters) {
  static const struct {
    std::string in, out;
  } cases[] = {
      {"plain name", "plain name"},
      {"", ""},
      {"\x1b]0;title\x07\x1b[2J", R"(\x1b]0;title\a\x1b[2J)"},
      {"forged\nExporting page 9/9 [x]\r", R"(forged\nExporting page 9/9 [x]\r)"},
      {std::string("\0\t\x7f", 3), R"(\x00\t\x7f)"},
      {"\xc2\x9b"
       "2J \xc2\x85",
       R"(\u009b2J \u0085)"},  // C1
      // Everything else exactly as it is: quotes, backslashes, U+202E, U+00A0.
      {R"(say "a\b")", R"(say "a\b")"},
      {"\xe2\x80\xae\xc2\xa0\xc3\xa9", "\xe2\x80\xae\xc2\xa0\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace folvane
