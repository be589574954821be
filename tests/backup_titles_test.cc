#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "backup/titles.h"

namespace folvane::backup {
namespace {

// The file as a night writes it, read back whole.
std::string writtenText(const BookMap& books, const ChapterMap& chapters, const PageList& pages) {
  char dir[] = "/tmp/titles-test-XXXXXX";
  EXPECT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/a.titles";
  EXPECT_EQ(WriteTitles(path, books, chapters, pages), "");
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::unlink(path.c_str());
  ::rmdir(dir);
  return text;
}

TEST(BackupTitlesTest, FromTheListsAndBack) {
  BookMap books;
  books[3].Id = 3;
  books[3].Name = "Ops";
  books[3].Description = "How we run it";
  books[0] = {};  // a null element of a list names nothing
  ChapterMap chapters;
  chapters[5].Id = 5;
  chapters[5].BookId = 3;
  chapters[5].Name = "Setup";
  chapters[5].Description = "First steps\nthen more";
  chapters[5].Priority = 2;
  PageList pages;
  Page page;
  pages.Put(page);  // a null element
  page.Id = 12;
  page.BookId = 3;
  page.ChapterId = 5;
  page.Name = "Install \"guide\" \xe2\x80\xae";
  page.Html = "<p>content is no title</p>";
  page.Priority = 4;
  page.Draft = true;
  pages.Put(page);
  page.Id = 13;
  page.Name = "Template";
  page.Draft = false;
  page.Template = true;
  pages.Put(page);
  pages.Settle();

  std::string text = writtenText(books, chapters, pages);
  EXPECT_EQ(text.find("content is no title"), std::string::npos);
  EXPECT_EQ(text,
            "folvane-backup titles 1\n"
            "{\"book\":3,\"name\":\"Ops\",\"description\":\"How we run it\"}\n"
            "{\"chapter\":5,\"book_id\":3,\"name\":\"Setup\",\"description\":\"First "
            "steps\\u000athen more\",\"priority\":2}\n"
            "{\"page\":12,\"book_id\":3,\"chapter_id\":5,\"name\":\"Install \\\"guide\\\" "
            "\xe2\x80\xae\",\"priority\":4,\"draft\":true,\"template\":false}\n"
            "{\"page\":13,\"book_id\":3,\"chapter_id\":5,\"name\":\"Template\",\"priority\":4,"
            "\"draft\":false,\"template\":true}\n"
            "end 4\n");
  Titles back;
  ASSERT_EQ(ParseTitles(text, back), "");
  EXPECT_EQ(TitlesText(back), text);
  ASSERT_NE(FindPageTitle(back, 12), nullptr);
  EXPECT_EQ(FindPageTitle(back, 12)->Name, "Install \"guide\" \xe2\x80\xae");
  EXPECT_TRUE(FindPageTitle(back, 13)->Template);
  EXPECT_EQ(FindPageTitle(back, 14), nullptr);
  EXPECT_EQ(back.Chapters.at(0).Description, "First steps\nthen more");
}

// A large wiki's file is written a block at a time: lines across the blocks
// come out whole, every one once, and the count at the end is all of them.
TEST(BackupTitlesTest, WrittenInBlocks) {
  PageList pages;
  Page page;
  for (int64_t id = 1; id <= 3000; ++id) {
    page.Id = id;
    page.Name = "A page of some length, number " + std::to_string(id);
    pages.Put(page);
  }
  pages.Settle();
  std::string text = writtenText({}, {}, pages);
  ASSERT_GT(text.size(), 3u * 64 * 1024);
  Titles back;
  ASSERT_EQ(ParseTitles(text, back), "");
  ASSERT_EQ(back.Pages.size(), 3000u);
  EXPECT_EQ(back.Pages[2999].Name, "A page of some length, number 3000");
}

TEST(BackupTitlesTest, RefusedAsAWhole) {
  const std::string head = "folvane-backup titles 1\n";
  const std::string page12 =
      "{\"page\":12,\"book_id\":3,\"chapter_id\":0,\"name\":\"A\",\"priority\":0,\"draft\":false,"
      "\"template\":false}\n";
  const std::string book3 = "{\"book\":3,\"name\":\"B\",\"description\":\"\"}\n";
  struct {
    const char* label;
    std::string text;
    const char* message;
  } cases[] = {
      {"empty", "", "line 1: the file ends without its \"end\" line"},
      {"another file", "folvane-backup manifest 1\n", "line 1: not \"folvane-backup titles 1\""},
      {"cut at a line's end", head + page12, "line 3: the file ends without its \"end\" line"},
      {"cut inside a line", head + page12.substr(0, 20), "line 2: cut short"},
      {"a count that does not match", head + page12 + "end 2\n",
       "line 3: the \"end\" line does not give the number of lines, 1"},
      {"text after the end", head + "end 0\nx\n", "line 3: text after the end"},
      {"a book after the pages", head + page12 + book3 + "end 2\n",
       "line 3: a book or chapter after the pages or chapters"},
      {"a page twice", head + page12 + page12 + "end 2\n",
       "line 3: an id out of order or repeated"},
      {"another spelling", head + "{\"book\":3,\"name\":\"\\u0042\",\"description\":\"\"}\nend 1\n",
       "line 2: a line not in the form the writer gives"},
      {"an unknown line", head + "{\"shelf\":1}\nend 1\n",
       "line 2: not a book's, chapter's or page's line"},
      {"no id", head + "{\"book\":0,\"name\":\"\",\"description\":\"\"}\nend 1\n",
       "line 2: no id of at least 1"},
  };
  for (const auto& c : cases) {
    Titles out;
    out.Pages.push_back({});
    EXPECT_EQ(ParseTitles(c.text, out), c.message) << c.label;
    EXPECT_TRUE(out.Pages.empty()) << c.label;
  }
}

}  // namespace
}  // namespace folvane::backup
