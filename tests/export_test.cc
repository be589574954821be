#include "export.h"

#include <gtest/gtest.h>

namespace folvane {
namespace {

Page page(const char* slug, const char* html, const char* markdown) {
  Page p;
  p.Slug = slug;
  p.Html = html;
  p.Markdown = markdown;
  return p;
}

TEST(ExportTest, FolderPath) {
  BookMap books;
  books[1].Id = 1;
  books[1].Slug = "guide";
  ChapterMap chapters;
  chapters[7].Id = 7;
  chapters[7].BookId = 1;
  chapters[7].Slug = "setup";
  // Chapter 7 belongs to book 1, yet with book 9 it gives "/setup": the book part comes from the
  // page's own BookId, not from the chapter's.
  struct {
    int64_t book, chapter;
    const char* want;
  } cases[] = {
      {1, 7, "guide/setup"},
      {1, 0, "guide"},
      {9, 7, "/setup"},  // book unknown, chapter known
      {9, 0, ""},
  };
  for (const auto& c : cases) {
    Page p;
    p.BookId = c.book;
    p.ChapterId = c.chapter;
    EXPECT_EQ(folderPath(p, books, chapters), c.want) << c.book << "/" << c.chapter;
  }
}

// The path checks a night makes before linking are the ones OpenPagePlace
// aborts on: below the export directory (or the file in it), no NUL byte.
TEST(ExportTest, PagePathIsValid) {
  struct {
    const char* book;
    const char* chapter;
    std::string file;
    bool valid;
  } cases[] = {
      {"guide", "setup", "a.md", true},
      {"guide", "..", "a.md", true},  // the export directory itself holds the file
      {"", "", "a.md", true},         // no book known
      {"guide", "", "../x.md", true},
      {"../..", "", "a.md", false},
      {"../export", "setup", "a.md", true},  // climbs out and back in
      {"guide", "", "../../x.md", false},
      {"guide", "..", ".", false},  // the export directory itself as the file
      {"guide", "", std::string("a\0b.md", 6), false},
  };
  for (const auto& c : cases) {
    BookMap books;
    books[1].Slug = c.book;
    ChapterMap chapters;
    chapters[7].BookId = 1;
    chapters[7].Slug = c.chapter;
    Page p;
    p.BookId = 1;
    p.ChapterId = *c.chapter != '\0' ? 7 : 0;
    EXPECT_EQ(PagePathIsValid(p, books, chapters, c.file, "/srv/export"), c.valid)
        << c.book << " " << c.chapter << " " << c.file;
  }
}

TEST(ExportTest, MarkdownWinsOverHtml) {
  PageFile f = pageFile(page("a", "<p>x</p>", "# x"));
  EXPECT_EQ(f.FileName, "a.md");
  EXPECT_EQ(f.Content, "# x");

  PageFile html = pageFile(page("b", "<p>y</p>", ""));
  EXPECT_EQ(html.FileName, "b.html");
  EXPECT_EQ(html.Content, "<p>y</p>");

  PageFile none = pageFile(page("c", "", ""));
  EXPECT_EQ(none.FileName, "c.html");
  EXPECT_EQ(none.Content, "");
}

// The rows fit one rule: all listed pages, or at least two that exceed 1 in 100. So 50 of 5000
// passes and 51 does not, while 1 of 50 passes as a single page.
TEST(ExportTest, TooManyDeleted) {
  struct {
    size_t deleted, listed;
    bool tooMany;
  } cases[] = {
      {1, 1, true},  // every listed page, even the only one
      {1, 2, false},   {1, 50, false}, {2, 2, true},      {2, 100, true},   {2, 200, false},
      {2, 201, false}, {3, 200, true}, {50, 5000, false}, {51, 5000, true}, {0, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tooManyDeleted(c.deleted, c.listed), c.tooMany) << c.deleted << " of " << c.listed;
  }
}

}  // namespace
}  // namespace folvane
