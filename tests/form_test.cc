/*
 * Compares the form encoding of whole parameter maps with exact strings. Spaces become "+", and
 * bytes outside the unreserved set become "%" with two uppercase hex digits.
 */
#include "form.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace folvane {
namespace {

// Pairs come out in the map's byte order, hence "B" before "a". Characters beyond ASCII are
// encoded per byte: C3 A9 gives "%C3%A9".
TEST(FormTest, EncodeTable) {
  const struct {
    std::map<std::string, std::string> params;
    std::string encoded;
  } cases[] = {
      {{}, ""},
      {{{"offset", "400"}, {"count", "200"}}, "count=200&offset=400"},
      {{{"q", "a b  c"}}, "q=a+b++c"},
      {{{"k", ""}}, "k="},
      {{{"", ""}}, "="},
      {{{"safe", "AZaz09-_.~"}}, "safe=AZaz09-_.~"},
      {{{"r", "&=+%/?#:@!*'()\"\\"}}, "r=%26%3D%2B%25%2F%3F%23%3A%40%21%2A%27%28%29%22%5C"},
      {{{"a b", "x&y"}}, "a+b=x%26y"},
      {{{"u", "caf\xc3\xa9 \xe2\x82\xac"}}, "u=caf%C3%A9+%E2%82%AC"},
      {{{"c", std::string("\0\t\n\x7f\xff", 5)}}, "c=%00%09%0A%7F%FF"},
      {{{"b", "2"}, {"a", "1"}, {"B", "3"}}, "B=3&a=1&b=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(FormEncode(c.params), c.encoded);
  }
}

}  // namespace
}  // namespace folvane
