/*
 * Checks how one change between two manifests is put into a line of text, plain for a terminal or
 * as a JSON object. A table gives each change with both expected forms, and ChangeLine is called
 * on it once for each; two further calls pass a title as well.
 */
#include <gtest/gtest.h>

#include "backup/inspect.h"

namespace folvane::backup {
namespace {

TEST(BackupInspectTest, ChangeLines) {
  using K = ManifestChange::Kind;
  struct {
    // The four members are the kind, the page id, the old path and the new one. A removal has an
    // empty new path, so its line shows the old path; a move shows both, in JSON as "old_path"
    // before "path".
    ManifestChange change;
    const char* text;
    const char* json;
  } cases[] = {
      {{K::Added, 4, "", "b/four.md"},
       "added 4 \"b/four.md\"",
       "{\"change\":\"added\",\"id\":4,\"path\":\"b/four.md\"}"},
      {{K::Changed, 2, "b/two.md", "b/two.md"},
       "changed 2 \"b/two.md\"",
       "{\"change\":\"changed\",\"id\":2,\"path\":\"b/two.md\"}"},
      {{K::Moved, 3, "b/three.md", "c/three.html"},
       "moved 3 \"b/three.md\" -> \"c/three.html\"",
       "{\"change\":\"moved\",\"id\":3,\"old_path\":\"b/three.md\",\"path\":\"c/three.html\"}"},
      {{K::Removed, 1, "b/one.md", ""},
       "removed 1 \"b/one.md\"",
       "{\"change\":\"removed\",\"id\":1,\"path\":\"b/one.md\"}"},
      // Names from the wiki never reach the terminal raw: quoted as messages
      // quote them, or as JSON strings.
      {{K::Added, 9, "", "b/\"a\"\n\x1b[31m\xe2\x80\xae.md"},
       "added 9 \"b/\\\"a\\\"\\n\\x1b[31m\\u202e.md\"",
       "{\"change\":\"added\",\"id\":9,\"path\":\"b/\\\"a\\\"\\u000a\\u001b[31m\xe2\x80\xae.md\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChangeLine(c.change, false), c.text);
    EXPECT_EQ(ChangeLine(c.change, true), c.json);
  }
  // A page's title, when known, follows its path, quoted like it.
  const std::string title = "Two \"quoted\"\n";
  EXPECT_EQ(ChangeLine({K::Changed, 2, "b/two.md", "b/two.md"}, false, &title),
            "changed 2 \"b/two.md\" titled \"Two \\\"quoted\\\"\\n\"");
  EXPECT_EQ(ChangeLine({K::Changed, 2, "b/two.md", "b/two.md"}, true, &title),
            "{\"change\":\"changed\",\"id\":2,\"path\":\"b/two.md\",\"name\":\"Two "
            "\\\"quoted\\\"\\u000a\"}");
}

}  // namespace
}  // namespace folvane::backup
