/*
 * Tests how a backup's titles, that is the names and fields of books, chapters and pages without
 * their content, are written and read back. Wiki lists or a Titles value go through WriteTitles
 * into a temporary folder, return through ReadTitles or ParseTitles, and are compared as the text
 * TitlesText gives, or byte by byte. One test feeds ParseTitles broken text and expects an exact
 * message. The last compares inode numbers to tell whether an unchanged file was linked or written
 * anew.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "backup/titles.h"
#include "file-io.h"

namespace folvane::backup {
namespace {

// A folder of its own for a test's files, removed with them.
struct TempDir {
  // The initializer of Path runs before this body, so mkdtemp finds its template there and
  // overwrites the six X's in place.
  TempDir() { EXPECT_NE(::mkdtemp(Path), nullptr); }
  ~TempDir() { std::filesystem::remove_all(Path); }
  char Path[32] = "/tmp/titles-test-XXXXXX";
};

// The text of the titles file at `path`, as read back and written again.
std::string textOf(const std::string& path) {
  // EXPECT, not ASSERT, since an ASSERT can only stand in a function returning void. After a
  // failed read the caller still gets a text, of whatever Titles holds.
  Titles back;
  bool found = false;
  EXPECT_EQ(ReadTitles(path, back, found), "");
  EXPECT_TRUE(found);
  return TitlesText(back);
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
  // The same Page is reused, so page 13 keeps book 3, chapter 5 and priority 4 from page 12, as
  // the expected text shows.
  page.Id = 13;
  page.Name = "Template";
  page.Draft = false;
  page.Template = true;
  pages.Put(page);
  pages.Settle();

  TempDir dir;
  const std::string path = std::string(dir.Path) + "/a.titles";
  ASSERT_EQ(WriteTitles(path, books, chapters, pages), "");
  std::string text = textOf(path);
  EXPECT_EQ(text.find("content is no title"), std::string::npos);
  // The end line counts the records only: one book, one chapter and two pages make 4, so neither
  // null element left a line. The line break in the description must come out as an escape, or it
  // would split its record, while the non-ASCII bytes of the name stay as they are.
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
    // A page put in beforehand gives the check below its force: ParseTitles has to empty its
    // output on failure, not merely add nothing.
    out.Pages.push_back({});
    EXPECT_EQ(ParseTitles(c.text, out), c.message) << c.label;
    EXPECT_TRUE(out.Pages.empty()) << c.label;
  }
}

// Gives the bytes as stored, still compressed, unlike textOf. A file that can't be opened gives an
// empty string.
std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A large wiki's text is compressed a block at a time: every line comes out
// whole and once, the count at the end is all of them, and the night's
// writer gives the very bytes that the titles read back give, so that an
// unchanged wiki's file is shared.
TEST(BackupTitlesTest, WrittenInBlocks) {
  PageList pages;
  Page page;
  for (int64_t id = 1; id <= 12000; ++id) {
    page.Id = id;
    page.Name = "A page of some length, number " + std::to_string(id);
    pages.Put(page);
  }
  pages.Settle();
  TempDir dir;
  const std::string lists = std::string(dir.Path) + "/lists.titles";
  const std::string again = std::string(dir.Path) + "/again.titles";
  ASSERT_EQ(WriteTitles(lists, {}, {}, pages), "");
  Titles back;
  ASSERT_EQ(ParseTitles(textOf(lists), back), "");
  // Guards the premise of the test: 12000 lines of over 100 bytes each pass 1 MiB (1,048,576
  // bytes).
  ASSERT_GT(TitlesText(back).size(), size_t{1} << 20);
  ASSERT_EQ(back.Pages.size(), 12000u);
  EXPECT_EQ(back.Pages[11999].Name, "A page of some length, number 12000");
  ASSERT_EQ(WriteTitles(again, back), "");
  EXPECT_EQ(bytesOf(again), bytesOf(lists));
}

// lstat doesn't follow a symbolic link, so a link at `base` shows its own inode and not that of
// the file it points to. A missing file gives 0.
ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Written compressed, read back whatever its form; a snapshot's titles equal
// to those of the snapshot built on become a second name of that file, and
// only then.
TEST(BackupTitlesTest, WrittenCompressedAndSharedWhenUnchanged) {
  char dir[] = "/tmp/titles-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string base = std::string(dir) + "/a.titles";
  const std::string next = std::string(dir) + "/b.titles";
  Titles titles;
  titles.Books.push_back({3, "Ops", "How we run it"});
  for (int64_t id = 1; id <= 500; ++id) {
    titles.Pages.push_back({id, 3, 0, "Page " + std::to_string(id), id % 4, false, id == 7});
  }
  const std::string text = TitlesText(titles);
  auto readsBack = [&text](const std::string& path) {
    Titles back;
    bool found = false;
    EXPECT_EQ(ReadTitles(path, back, found), "") << path;
    EXPECT_TRUE(found);
    return TitlesText(back) == text;
  };

  ASSERT_EQ(WriteTitles(base, titles), "");
  const std::string packed = bytesOf(base);
  EXPECT_TRUE(packed.starts_with("\x1f\x8b"));
  EXPECT_LT(packed.size(), text.size() / 4);
  EXPECT_TRUE(readsBack(base));

  // Unchanged: one file under both names, which outlives the first name.
  ASSERT_EQ(WriteTitles(next, titles, base), "");
  EXPECT_EQ(inodeOf(next), inodeOf(base));
  // Removing one hard link leaves the inode alive while `next` still names it.
  ASSERT_EQ(::unlink(base.c_str()), 0);
  EXPECT_TRUE(readsBack(next));

  struct {
    const char* label;
    std::function<void()> make;  // what stands at `base` before `next` is written
  } unshared[] = {
      {"another name",
       [&] {
         Titles other = titles;
         other.Pages[40].Name = "Renamed";
         ASSERT_EQ(WriteTitles(base, other), "");
       }},
      {"the same titles written plain, by an earlier version",
       [&] { ASSERT_EQ(ReplaceFile(base, text, 0644), 0); }},
      {"the very bytes and one more", [&] { ASSERT_EQ(ReplaceFile(base, packed + "x", 0644), 0); }},
      {"the very bytes but the last",
       [&] { ASSERT_EQ(ReplaceFile(base, packed.substr(0, packed.size() - 1), 0644), 0); }},
      {"a symbolic link to the very file",
       [&] { ASSERT_EQ(::symlink(next.c_str(), base.c_str()), 0); }},
      {"no file", [] {}},
  };
  // Each round starts with `next` holding the packed bytes from before, which the symbolic link
  // case needs as its target. Removing `base` first takes away only that name, or the link itself,
  // and frees it for symlink, which fails when the name exists.
  for (const auto& c : unshared) {
    std::filesystem::remove(base);
    c.make();
    ASSERT_EQ(WriteTitles(next, titles, base), "") << c.label;
    EXPECT_NE(inodeOf(next), inodeOf(base)) << c.label;
    // Not sharing must not change the content: the same titles have to compress to the same bytes
    // each time.
    EXPECT_EQ(bytesOf(next), packed) << c.label;
  }

  // Earlier versions' plain text reads as it did; damaged compressed text is refused.
  ASSERT_EQ(ReplaceFile(base, text, 0644), 0);
  EXPECT_TRUE(readsBack(base));
  ASSERT_EQ(ReplaceFile(base, packed.substr(0, packed.size() / 2), 0644), 0);
  Titles back;
  bool found = false;
  EXPECT_NE(ReadTitles(base, back, found), "");
  // Half the stream could still unpack to some whole lines; none of them may reach the caller.
  EXPECT_TRUE(back.Pages.empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace folvane::backup
