#include "paths.h"

#include <gtest/gtest.h>

namespace folvane {
namespace {

TEST(PathsTest, Clean) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},         {"/", "/"},          {"//a//b/", "/a/b"},        {"/a/./b/.", "/a/b"},
      {"/a/../b", "/b"}, {"/../../x", "/x"},  {"a/../..", ".."},          {"./a", "a"},
      {"/a/b/..", "/a"}, {"/a/b/../..", "/"}, {"a/b/../../../c", "../c"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(PathsTest, JoinCleansAndDropsEmptyParts) {
  EXPECT_EQ(JoinPath("/out", "book/chapter"), "/out/book/chapter");
  EXPECT_EQ(JoinPath("/out", ""), "/out");
  EXPECT_EQ(JoinPath("/out", "/chapter"), "/out/chapter");
  EXPECT_EQ(JoinPath("/out/book", ".."), "/out");
  EXPECT_EQ(JoinPath("/out", "../../x"), "/x");
  EXPECT_EQ(JoinPath("", ""), "");
}

TEST(PathsTest, Containment) {
  EXPECT_TRUE(IsSameOrBelow("/out", "/out"));
  EXPECT_TRUE(IsSameOrBelow("/out/a", "/out"));
  EXPECT_FALSE(IsSameOrBelow("/outside", "/out"));
  EXPECT_FALSE(IsSameOrBelow("/", "/out"));
  EXPECT_FALSE(IsBelow("/out", "/out"));
  EXPECT_TRUE(IsBelow("/out/.html", "/out"));
  EXPECT_TRUE(IsBelow("/x", "/"));
  EXPECT_FALSE(IsBelow("/", "/"));
}

TEST(PathsTest, AbsoluteResolvesAgainstTheWorkingDirectory) {
  EXPECT_EQ(AbsolutePath("/a/../b"), "/b");
  std::string cwd = AbsolutePath("");
  ASSERT_FALSE(cwd.empty());
  EXPECT_EQ(cwd.front(), '/');
  EXPECT_EQ(AbsolutePath("./page-export"), JoinPath(cwd, "page-export"));
}

}  // namespace
}  // namespace folvane
