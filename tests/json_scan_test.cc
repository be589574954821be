#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>

#include "json-scan.h"

namespace folvane::json {
namespace {

// What each block scan must find, byte by byte.
int firstWhere(const std::string& block, bool (*is)(unsigned char)) {
  for (size_t i = 0; i < block.size(); ++i) {
    if (is(static_cast<unsigned char>(block[i]))) return static_cast<int>(i);
  }
  return static_cast<int>(block.size());
}

bool isStringStop(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }
bool isQuoteOrBackslash(unsigned char c) { return c == '"' || c == '\\'; }
bool isBackslashOrHigh(unsigned char c) { return c == '\\' || c >= 0x80; }

// Runs the three scans of `Kernel` on `block` and compares them with the
// byte-by-byte answers.
template <typename Kernel>
void expectLikeBytewise(const std::string& block) {
  ASSERT_EQ(block.size(), static_cast<size_t>(Kernel::kBlock));
  std::string shown;
  for (unsigned char c : block) shown += std::to_string(c) + " ";
  EXPECT_EQ(Kernel::findStringStop(block.data()), firstWhere(block, isStringStop)) << shown;
  bool high = false;
  EXPECT_EQ(Kernel::findQuoteOrBackslash(block.data(), high), firstWhere(block, isQuoteOrBackslash))
      << shown;
  bool anyHigh = false;
  for (unsigned char c : block) anyHigh |= c >= 0x80;
  EXPECT_EQ(high, anyHigh) << shown;
  bool stays = true;  // `high` is only ever set
  Kernel::findQuoteOrBackslash(block.data(), stays);
  EXPECT_TRUE(stays);
  std::array<char, 16> out{};
  EXPECT_EQ(Kernel::copyToBackslashOrHigh(block.data(), out.data()),
            firstWhere(block, isBackslashOrHigh))
      << shown;
  EXPECT_EQ(std::string(out.data(), block.size()), block) << shown;
}

template <typename Kernel>
void checkKernel() {
  // Every byte value at every position, among neutral bytes and among bytes
  // just outside each test's range (where a borrow between bytes would show).
  for (char filler : {'a', '\x20', '\x7f', '#', '['}) {
    for (int at = 0; at < Kernel::kBlock; ++at) {
      for (int c = 0; c < 256; ++c) {
        std::string block(Kernel::kBlock, filler);
        block[at] = static_cast<char>(c);
        expectLikeBytewise<Kernel>(block);
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
  // Random blocks of the bytes at the edges of the tests.
  static const unsigned char kEdges[] = {0x00, 0x01, 0x1F, 0x20, 0x21, '"',  '#',  '[',  '\\',
                                         ']',  'a',  0x7E, 0x7F, 0x80, 0x81, 0xA2, 0xDC, 0xFF};
  std::mt19937 rng(11);
  std::uniform_int_distribution<size_t> pick(0, sizeof kEdges - 1);
  for (int n = 0; n < 20000 && !::testing::Test::HasFailure(); ++n) {
    std::string block(Kernel::kBlock, ' ');
    for (char& b : block) b = static_cast<char>(kEdges[pick(rng)]);
    expectLikeBytewise<Kernel>(block);
  }
}

TEST(JsonScanTest, WordScanFindsWhatTheBytesSay) { checkKernel<WordScan>(); }

#if defined(__SSE2__)
TEST(JsonScanTest, Sse2ScanFindsWhatTheBytesSay) { checkKernel<Sse2Scan>(); }
#endif

}  // namespace
}  // namespace folvane::json
