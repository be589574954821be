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
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace folvane
