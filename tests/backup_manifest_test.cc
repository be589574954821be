/*
 * Checks the manifest of a backup: a text of header lines, one line per page in ascending id
 * order, and an "end" line with the count. The tests build a Manifest in memory, send it through
 * the text or a file in a temporary folder, and compare what comes back field by field. Damaged
 * text must give an exact message and no entries. Later tests cover manifests that hold just their
 * differences from a base kept under ".manifests", where writing, unlinking and cleaning up must
 * happen in the order shown. The last one checks the table that stores paths compactly.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "backup/manifest.h"
#include "file-io.h"
#include "gzip.h"

namespace folvane::backup {
namespace {

// Two different digests in the form the manifest takes, 64 lower-case hex digits. No content
// stands behind them; the tests just need entries whose hashes are equal or differ.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

// Two entries made with the same arguments are equal in every field, so a test can change one
// field and know that nothing else differs. The fetch time lies about a day after the modification
// time, so mixing the two up would show in a dump.
ManifestEntry entry(int64_t id, std::string path, std::string sha = kHashA) {
  ManifestEntry e;
  e.Id = id;
  e.BookId = 1;
  e.ChapterId = 2;
  e.Path = std::move(path);
  e.UpdatedAt = "2026-12-21T03:15:00.000000Z";
  e.RevisionCount = 3;
  e.Size = 12;
  e.MtimeNs = 1766286900123456789;
  e.FetchedNs = 1766373300987654321;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has one to
  // return.
  EXPECT_TRUE(Sha256Digest::FromHex(sha, e.Sha256)) << sha;
  return e;
}

// One line per entry, every field: what a manifest read back must equal.
std::string dump(const Manifest& m) {
  // A Manifest with no kind, no nights and no entries dumps as " 0\n", which the refusal test
  // relies on.
  std::string out = m.Kind + " " + std::to_string(m.NightsSinceFull) + "\n";
  for (const ManifestEntry& e : m.Entries) {
    out += std::to_string(e.Id) + " " + std::to_string(e.BookId) + " " +
           std::to_string(e.ChapterId) + " [" + e.Path + "] " + e.UpdatedAt.Text() + " " +
           std::to_string(e.RevisionCount) + " " + std::to_string(e.Size) + " " +
           std::to_string(e.MtimeNs) + " " + std::to_string(e.FetchedNs) + " " + e.Sha256.Hex() +
           "\n";
  }
  return out;
}

TEST(BackupManifestTest, TextReadsBackAsWritten) {
  Manifest m;
  m.Kind = "incremental";
  m.NightsSinceFull = 6;
  // Paths hold whatever a slug may: quotes, backslashes, control characters,
  // a newline, UTF-8, spaces, names that look like the format's own lines.
  for (const char* path :
       {"book/chapter/page.md", "b/\"quoted\\\".html", "b/line\nbreak.md", "b/tab\tand\x01\x7f.md",
        "b/caf\xc3\xa9 \xe2\x80\xae.md", "end 3", "kind full/.md", "b/...md", "b/.hidden.html"}) {
    // The size is read before the entry is added, so the ids run 1, 11, 21 and on to 81. They must
    // ascend, or the text would be refused when read.
    m.Entries.push_back(entry(static_cast<int64_t>(m.Entries.size()) * 10 + 1, path));
  }
  // These indexes count from the list as the loop left it. The two entries put in front further
  // down would shift them, so the edits come first.
  m.Entries[1].ChapterId = 0;
  m.Entries[2].UpdatedAt = "";
  m.Entries[3].MtimeNs = -5;
  m.Entries[3].FetchedNs = 0;
  // The ids and the revision count are the server's: any whole number.
  m.Entries[4].BookId = -7;
  m.Entries[4].ChapterId = INT64_MIN;
  m.Entries[4].RevisionCount = -1;
  // The least 64-bit id goes first and 0 second, both ahead of id 1, which keeps the ids ascending
  // across the whole signed range.
  m.Entries.insert(m.Entries.begin(), entry(INT64_MIN, "neg/first.md"));
  m.Entries.insert(m.Entries.begin() + 1, entry(0, "neg/zero.md"));
  // The longest path that is accepted. One byte more, PATH_MAX itself, is among the refused paths
  // of DamagedOrForgedManifestsAreRefusedWhole.
  m.Entries.back().Path = std::string(PATH_MAX - 1, 'p');
  std::string text = ManifestText(m);
  EXPECT_EQ(text.substr(0, text.find('\n')), "folvane-backup manifest 1");
  Manifest back;
  ASSERT_EQ(ParseManifest(text, back), "");
  EXPECT_EQ(dump(back), dump(m));

  Manifest empty;
  empty.Kind = "full";
  EXPECT_EQ(ManifestText(empty),
            "folvane-backup manifest 1\nkind full\nnights-since-full 0\nend 0\n");
  // The Manifest still holds the entries of the parse above. Getting "full 0" shows that parsing
  // replaces what was there and does not add to it.
  ASSERT_EQ(ParseManifest(ManifestText(empty), back), "");
  EXPECT_EQ(dump(back), "full 0\n");
}

// Earlier versions wrote no fetch time: their file's modification time,
// taken when the page was written, stands for it, and the entry is written
// back with it.
TEST(BackupManifestTest, EntriesWithoutAFetchTimeAreRead) {
  const std::string earlier =
      "{\"id\":4,\"book_id\":1,\"chapter_id\":0,\"path\":\"a/b.md\",\"updated_at\":\"x\","
      "\"revision_count\":1,\"size\":3,\"mtime_ns\":7,\"sha256\":\"" +
      kHashA + "\"}";
  ManifestEntry e;
  ASSERT_EQ(ParseManifestEntry(earlier, e), "");
  EXPECT_EQ(e.MtimeNs, 7);
  EXPECT_EQ(e.FetchedNs, 7);
  std::string now = earlier;
  // The writer puts the fetch time between the modification time and the hash. An entry with the
  // same member after the hash is refused, so the place matters.
  now.insert(now.find(",\"sha256\""), ",\"fetched_ns\":7");
  EXPECT_EQ(ManifestEntryLine(e), now + "\n");
  e.FetchedNs = 9;
  // The writer ends its line with a newline, which the parser of a single entry is not given here.
  // The length of the other text fits because 9 takes as many digits as 7.
  ASSERT_EQ(ParseManifestEntry(ManifestEntryLine(e).substr(0, now.size()), e), "");
  EXPECT_EQ(e.FetchedNs, 9);
}

// A record's time is held as numbers only in the form a night writes; any
// other text (an earlier version's, none) comes back exactly as it was.
TEST(BackupManifestTest, RecordTimesKeepTheirText) {
  for (const char* text :
       {"", "x", "2024-01-01T10:00:00Z", "2026-12-21T03:15:00.000000Z",
        "2024-01-02T03:04:05.120000000Z", "2024-01-02T03:04:05.000000000+01:00"}) {
    // Each text is checked twice, in the object made from it and in one assigned from that, since
    // the copy has to keep odd text as well as a plain time. The cast gives both pointers one
    // type, which the braced list needs.
    const RecordTime time(text);
    RecordTime copy;
    copy = time;
    for (const RecordTime* t : {&time, static_cast<const RecordTime*>(&copy)}) {
      EXPECT_EQ(t->Text(), text);
      // This holds for "" and "x" too: whatever the parser answers for text that is no time, the
      // stored record must answer the same.
      EXPECT_EQ(t->Instant(), ParseRfc3339(text)) << text;
    }
  }
}

TEST(BackupManifestTest, DamagedOrForgedManifestsAreRefusedWhole) {
  const std::string head = "folvane-backup manifest 1\nkind full\nnights-since-full 0\n";
  // The id comes as text so that a case can pass null, a quoted number or one past 64 bits. What
  // is given as extra lands after the hash, inside the object, which is how cases repeat a member
  // or add an unknown one. There is no fetch time, which by itself is accepted.
  auto line = [](std::string id, std::string path, std::string sha = std::string(64, 'a'),
                 std::string extra = "") {
    return "{\"id\":" + id + ",\"book_id\":1,\"chapter_id\":0,\"path\":\"" + path +
           "\",\"updated_at\":\"x\",\"revision_count\":1,\"size\":3,\"mtime_ns\":7,\"sha256\":\"" +
           sha + "\"" + extra + "}\n";
  };
  // The member has to occur in the text exactly as given. If it did not, find would return npos
  // and replace would throw.
  auto without = [](std::string text, const std::string& member) {
    return text.replace(text.find(member), member.size(), "");
  };
  // The object is 185 bytes long without its newline, which is why an "x" right after it is
  // reported at offset 185. In the same way the digits of the id start at offset 6, so in "01" the
  // 1 that does not belong is at offset 7. Changing the members or values in the line moves the
  // first of these offsets.
  const std::string one = line("1", "a/b.md");
  struct {
    const char* label;
    std::string text;
    const char* message;
  } refused[] = {
      // The header and the end
      {"empty", "", "line 1: not \"folvane-backup manifest 1\""},
      {"other version", "folvane-backup manifest 3\nkind full\nnights-since-full 0\nend 0\n",
       "line 1: not \"folvane-backup manifest 1\""},
      {"unknown kind", "folvane-backup manifest 1\nkind partial\nnights-since-full 0\nend 0\n",
       "line 2: not \"kind full\" or \"kind incremental\""},
      {"bad count of nights", "folvane-backup manifest 1\nkind full\nnights-since-full -1\nend 0\n",
       "line 3: not \"nights-since-full N\""},
      {"nights with a leading zero",
       "folvane-backup manifest 1\nkind full\nnights-since-full 01\nend 0\n",
       "line 3: not \"nights-since-full N\""},
      {"no end line", head + one, "line 5: the manifest ends without its \"end\" line"},
      {"cut in a line", head + one.substr(0, 30),
       "line 4: the manifest ends without its \"end\" line"},
      {"end counts too few", head + one + "end 0\n",
       "line 5: the \"end\" line does not give the number of entries, 1"},
      {"end counts too many", head + "end 1\n",
       "line 4: the \"end\" line does not give the number of entries, 0"},
      {"text after the end", head + "end 0\n" + one, "line 5: text after the end"},
      {"a cut line after the end", head + "end 0\nx", "line 5: text after the end"},
      {"no newline at the end", head + "end 0",
       "line 4: the manifest ends without its \"end\" line"},
      // Lines that are no entry
      {"not JSON", head + "a/b.md 1 2 3\nend 1\n",
       "line 4: invalid character 'a' looking for beginning of value at offset 0"},
      {"an array", head + "[1]\nend 1\n", "line 4: not a JSON object"},
      {"blank line", head + "\nend 1\n", "line 4: unexpected end of JSON input"},
      {"wrong type", head + line("\"1\"", "a/b.md") + "end 1\n",
       "line 4: cannot decode string into entry field \"id\": want an integer"},
      // Fields missing or out of range
      {"id null", head + line("null", "a/b.md") + "end 1\n",
       "line 4: an entry not in the form the manifest's writer gives"},
      {"no book id", head + without(one, "\"book_id\":1,") + "end 1\n",
       "line 4: an entry not in the form the manifest's writer gives"},
      {"negative size",
       head + line("1", "a/b.md", std::string(64, 'a'), ",\"size\":-1") + "end 1\n",
       "line 4: a missing or negative size"},
      {"no mtime", head + without(one, ",\"mtime_ns\":7") + "end 1\n",
       "line 4: an entry not in the form the manifest's writer gives"},
      {"null fetch time",
       head + line("1", "a/b.md", std::string(64, 'a'), ",\"fetched_ns\":null") + "end 1\n",
       "line 4: an entry not in the form the manifest's writer gives"},
      {"fetch time out of place",
       head + line("1", "a/b.md", std::string(64, 'a'), ",\"fetched_ns\":7") + "end 1\n",
       "line 4: an entry not in the form the manifest's writer gives"},
      {"null mtime",
       head + line("1", "a/b.md", std::string(64, 'a'), ",\"mtime_ns\":null") + "end 1\n",
       "line 4: an entry not in the form the manifest's writer gives"},
      // Paths that leave the snapshot's folder or name no file
      {"empty path", head + line("1", "") + "end 1\n", "line 4: an empty path"},
      {"absolute path", head + line("1", "/etc/passwd") + "end 1\n", "line 4: an absolute path"},
      {"climbs out", head + line("1", "a/../../x.md") + "end 1\n",
       "line 4: a path with a \"..\" part"},
      {"only ..", head + line("1", "..") + "end 1\n", "line 4: a path with a \"..\" part"},
      {"dot part", head + line("1", "a/./b.md") + "end 1\n", "line 4: a path with a \".\" part"},
      {"empty part", head + line("1", "a//b.md") + "end 1\n", "line 4: a path with an empty part"},
      {"trailing slash", head + line("1", "a/b/") + "end 1\n", "line 4: a path with an empty part"},
      {"NUL byte", head + line("1", "a/b\\u0000.md") + "end 1\n",
       "line 4: a path holding a NUL byte"},
      {"path of PATH_MAX bytes", head + line("1", std::string(PATH_MAX, 'p')) + "end 1\n",
       "line 4: a path of PATH_MAX bytes or more"},
      {"a line longer than any entry", head + line("1", std::string(7 * PATH_MAX, 'p')) + "end 1\n",
       "line 4: longer than any line the writer gives"},
      {"a long line the text ends in", head + std::string(7 * PATH_MAX, 'x'),
       "line 4: longer than any line the writer gives"},
      // Hashes
      {"short hash", head + line("1", "a/b.md", std::string(63, 'a')) + "end 1\n",
       "line 4: a sha256 that is not 64 lower-case hex digits"},
      {"upper-case hash", head + line("1", "a/b.md", std::string(64, 'A')) + "end 1\n",
       "line 4: a sha256 that is not 64 lower-case hex digits"},
      {"no hash", head + without(one, ",\"sha256\":\"" + std::string(64, 'a') + "\"") + "end 1\n",
       "line 4: a sha256 that is not 64 lower-case hex digits"},
      // Anything but the writer's own form
      {"a key twice",
       head + line("1", "a/b.md", std::string(64, 'a'), ",\"path\":\"c/d.md\"") + "end 1\n",
       "line 4: an entry not in the form the manifest's writer gives"},
      {"an unknown key", head + line("1", "a/b.md", std::string(64, 'a'), ",\"x\":1") + "end 1\n",
       "line 4: an entry not in the form the manifest's writer gives"},
      {"a key in capitals", head + "{\"ID\"" + one.substr(5) + "end 1\n",
       "line 4: an entry not in the form the manifest's writer gives"},
      {"a path escaped otherwise", head + line("1", "a/\\u0062.md") + "end 1\n",
       "line 4: an entry not in the form the manifest's writer gives"},
      {"spaces", head + " " + one + "end 1\n", "line 4: not a JSON object"},
      {"space before the end of line", head + one.substr(0, one.size() - 1) + " \nend 1\n",
       "line 4: an entry not in the form the manifest's writer gives"},
      // Numbers and strings that only look like the writer's (read without
      // the JSON reader when they do)
      {"a leading zero", head + line("01", "a/b.md") + "end 1\n",
       "line 4: invalid character '1' after object key:value pair at offset 7"},
      {"minus zero", head + line("-0", "a/b.md") + "end 1\n",
       "line 4: an entry not in the form the manifest's writer gives"},
      {"a plus sign", head + line("+1", "a/b.md") + "end 1\n",
       "line 4: invalid character '+' looking for beginning of value at offset 6"},
      // The least 64-bit number reads as a fetch time absent, which the form then lacks.
      {"the least fetch time",
       head +
           std::string(one).insert(one.find(",\"sha256\""),
                                   ",\"fetched_ns\":" + std::to_string(INT64_MIN)) +
           "end 1\n",
       "line 4: an entry not in the form the manifest's writer gives"},
      {"an id past 64 bits", head + line("9223372036854775808", "a/b.md") + "end 1\n",
       "line 4: cannot decode number 9223372036854775808 into entry field \"id\": want an integer"},
      {"a path not UTF-8", head + line("1", "a/\xff.md") + "end 1\n",
       "line 4: an entry not in the form the manifest's writer gives"},
      {"a DEL unescaped", head + line("1", "a/\x7f.md") + "end 1\n",
       "line 4: an entry not in the form the manifest's writer gives"},
      {"text after the object", head + one.substr(0, one.size() - 1) + "x\nend 1\n",
       "line 4: invalid character 'x' after top-level value at offset 185"},
      // Order and uniqueness
      {"repeated id", head + one + line("1", "a/c.md") + "end 2\n",
       "line 5: page 1 is out of order or repeated"},
      {"ids descending", head + line("5", "a/c.md") + one + "end 2\n",
       "line 5: page 1 is out of order or repeated"},
      {"repeated path", head + one + line("2", "a/b.md") + "end 2\n",
       "the path \"a/b.md\" is given to two pages"},
  };
  // Each case starts with a Manifest that already has a kind and an entry. A refusal must clear
  // both, so that a caller who overlooks the message finds nothing old or half read. The message
  // for a path given twice has no line number, unlike those for ids out of order, which name the
  // line where the order breaks.
  for (const auto& c : refused) {
    Manifest out;
    out.Kind = "left over";
    out.Entries.push_back(entry(1, "x.md"));
    EXPECT_EQ(ParseManifest(c.text, out), c.message) << c.label;
    EXPECT_EQ(dump(out), " 0\n") << c.label;
  }
}

TEST(BackupManifestTest, Comparisons) {
  // The entries are taken as given and not sorted, so the cases list them by ascending id, as a
  // manifest read from a file has them.
  auto manifest = [](std::vector<ManifestEntry> entries) {
    Manifest m;
    m.Kind = "full";
    m.Entries = std::move(entries);
    return m;
  };
  auto dumpChanges = [](const std::vector<ManifestChange>& changes) {
    std::string out;
    for (const ManifestChange& c : changes) {
      // Indexed by the value of the kind, so the names must stand in the order of the enumerators,
      // counted from 0. Reordering the enumeration would mislabel the dump.
      static const char* kNames[] = {"added", "changed", "moved", "removed"};
      out += std::string(kNames[static_cast<int>(c.What)]) + " " + std::to_string(c.Id) + " [" +
             c.OldPath + "] [" + c.NewPath + "]\n";
    }
    return out;
  };
  // Same id, path, size and hash as the plain page 2, but another record time and file time.
  // Comparing the two must give no change.
  ManifestEntry sameRecordOtherMeta = entry(2, "b/two.md");
  sameRecordOtherMeta.UpdatedAt = "2026-12-22T00:00:00Z";
  sameRecordOtherMeta.MtimeNs = 1;
  // Another size with the hash left alone, which is enough to count as changed: 13 against 12 for
  // page 3.
  ManifestEntry longer = entry(3, "b/three.md");
  longer.Size = 13;
  struct {
    const char* label;
    Manifest from, to;
    const char* changes;
  } cases[] = {
      {"both empty", manifest({}), manifest({}), ""},
      {"nothing changed, only the record and the file's time",
       manifest({entry(1, "b/one.md"), entry(2, "b/two.md")}),
       manifest({entry(1, "b/one.md"), sameRecordOtherMeta}), ""},
      {"first night", manifest({}), manifest({entry(1, "b/one.md"), entry(4, "b/four.md")}),
       "added 1 [] [b/one.md]\nadded 4 [] [b/four.md]\n"},
      {"everything",
       manifest({entry(1, "b/one.md"), entry(2, "b/two.md"), entry(3, "b/three.md"),
                 entry(5, "b/five.md"), entry(6, "b/six.md"), entry(9, "b/nine.md")}),
       manifest({entry(2, "b/two.md", kHashB), longer, entry(4, "b/four.md"), entry(5, "c/five.md"),
                 entry(6, "b/six.html", kHashB), entry(9, "b/nine.md")}),
       "removed 1 [b/one.md] []\n"
       "changed 2 [b/two.md] [b/two.md]\n"
       "changed 3 [b/three.md] [b/three.md]\n"
       "added 4 [] [b/four.md]\n"
       "moved 5 [b/five.md] [c/five.md]\n"
       "moved 6 [b/six.md] [b/six.html]\n"},
      {"a path handed from one page to another", manifest({entry(1, "b/x.md")}),
       manifest({entry(2, "b/x.md")}), "removed 1 [b/x.md] []\nadded 2 [] [b/x.md]\n"},
  };
  // Pages are matched by id and the changes come in ascending id, whichever side they are from: 1
  // is missing from the second list, 4 from the first. Page 6 has both a new path and a new hash
  // and gives one line, "moved". Page 9 is the same on both sides and gives none. A path that
  // passes from page 1 to page 2 is a removal and an addition, not a move.
  for (const auto& c : cases) {
    EXPECT_EQ(dumpChanges(CompareManifests(c.from, c.to)), c.changes) << c.label;
  }
}

TEST(BackupManifestTest, Hashes) {
  // Widely known SHA-256 values, for no input and for a short one. They tie the function to the
  // standard before the file's hash is compared with it below.
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  char dir[] = "/tmp/manifest-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/f";
  std::string big(200000, 'x');
  // One byte that differs makes the position of the data count: pieces of the file hashed in the
  // wrong order would give another digest, which equal bytes throughout would hide.
  big[123456] = 'y';
  ASSERT_EQ(ReplaceFile(file, big, 0600), 0);
  // HashFile works on an open descriptor and reports the size it read along with the digest. The
  // test opens the descriptor and closes it again itself.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int64_t size = -1;
  Sha256Digest sha;
  EXPECT_EQ(HashFile(fd, size, sha), 0);
  ::close(fd);
  EXPECT_EQ(size, 200000);
  EXPECT_EQ(sha.Hex(), Sha256Hex(big));
  ::unlink(file.c_str());
  ::rmdir(dir);
}

TEST(BackupManifestTest, WrittenAndReadFromDisk) {
  char dir[] = "/tmp/manifest-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/2026-12-21T031500Z.manifest";
  Manifest m;
  m.Kind = "full";
  // Lines across the reader's blocks.
  for (int64_t id = 1; id <= 2000; ++id) {
    m.Entries.push_back(entry(id, "b/c/page-" + std::to_string(id) + ".md"));
  }
  Manifest back;
  // Set to the opposite of what is expected, so the call has to write it. A file that does not
  // exist is no error: the message is empty and found is false.
  bool found = true;
  EXPECT_EQ(ReadManifest(path, back, found), "");
  EXPECT_FALSE(found);
  ASSERT_EQ(WriteManifest(path, m), "");
  EXPECT_EQ(ReadManifest(path, back, found), "");
  EXPECT_TRUE(found);
  EXPECT_EQ(dump(back), dump(m));

  // Large enough to be written in several batches: the same text all the same.
  Manifest big;
  big.Kind = "incremental";
  big.NightsSinceFull = 3;
  // An entry's line is about 275 bytes here, so 10000 of them make some 2.7 MB, above the 2 MiB
  // that the check further down asks for.
  for (int64_t id = 1; id <= 10000; ++id) {
    big.Entries.push_back(entry(id, "b/page-" + std::to_string(id) + ".md"));
  }
  ASSERT_EQ(WriteManifest(path, big), "");
  std::string packed;
  {
    std::ifstream in(path, std::ios::binary);
    packed.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string text;
  ASSERT_EQ(InflateGzip(packed, size_t{64} << 20, text), "");
  EXPECT_GT(text.size(), size_t{2} << 20);
  // The unpacked file must equal the text built in one piece, byte for byte, so no line may be
  // lost or doubled where one batch meets the next.
  EXPECT_EQ(text, ManifestText(big));
  EXPECT_LT(packed.size(), text.size() / 3);
  EXPECT_EQ(ReadManifest(path, back, found), "");
  EXPECT_EQ(dump(back), dump(big));
  // Cut anywhere, the compressed text is refused too.
  for (size_t cut : {size_t{1}, size_t{20}, packed.size() / 2, packed.size() - 4}) {
    // One byte is less than the two that mark gzip data. Four bytes off the end leave all the
    // compressed data in place and cut into the trailer alone, and that has to be refused as well.
    ASSERT_EQ(ReplaceFile(path, packed.substr(0, cut), 0644), 0);
    EXPECT_NE(ReadManifest(path, back, found), "") << cut;
    EXPECT_TRUE(back.Entries.empty()) << cut;
  }
  // A manifest written plain, as earlier versions did, reads as well.
  ASSERT_EQ(ReplaceFile(path, ManifestText(m), 0644), 0);
  EXPECT_EQ(ReadManifest(path, back, found), "");
  EXPECT_EQ(dump(back), dump(m));

  // A file cut anywhere is refused, and leaves nothing read.
  std::string cutText = ManifestText(m);
  for (size_t cut :
       {size_t{40}, size_t{65536}, size_t{65537}, cutText.size() - 3, cutText.size() - 1}) {
    // The cuts fall in the third header line (the first two take 36 bytes), on both sides of 64
    // KiB, inside the number of the end line, and just before the final newline. In the last case
    // the count is complete, yet a line without its newline does not count as the end.
    ASSERT_EQ(ReplaceFile(path, cutText.substr(0, cut), 0644), 0);
    EXPECT_NE(ReadManifest(path, back, found), "") << cut;
    EXPECT_TRUE(back.Entries.empty()) << cut;
  }
  // A line longer than any entry is refused before its end is read.
  ASSERT_EQ(ReplaceFile(path,
                        "folvane-backup manifest 1\nkind full\nnights-since-full 0\n" +
                            std::string(size_t{8} << 20, 'x'),
                        0644),
            0);
  EXPECT_EQ(ReadManifest(path, back, found),
            "manifest \"" + path + "\", line 4: longer than any line the writer gives");
  ASSERT_EQ(ReplaceFile(path, "folvane-backup manifest 1\nkind full\n", 0644), 0);
  EXPECT_EQ(ReadManifest(path, back, found),
            "manifest \"" + path + "\", line 3: not \"nights-since-full N\"");
  // The file exists, so found is true even though its content is refused. A caller can tell a
  // missing manifest from a damaged one by this.
  EXPECT_TRUE(found);
  EXPECT_TRUE(back.Entries.empty());
  ::unlink(path.c_str());
  ::rmdir(dir);
}

// Read one entry at a time, a manifest gives what ReadManifest gives, and a
// fault only its end shows comes once every entry has been handed over, so
// that a caller acts on none before.
TEST(BackupManifestTest, ReadOneEntryAtATime) {
  char dir[] = "/tmp/manifest-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/m.manifest";
  Manifest m;
  m.Kind = "incremental";
  m.NightsSinceFull = 2;
  for (int64_t id = 1; id <= 3000; ++id) {
    m.Entries.push_back(entry(id, "b/page-" + std::to_string(id) + ".md"));
  }
  // The kind and the number of nights can be asked for as soon as Open has succeeded, before the
  // first entry. Next gives false at a fault as well as at the end, so whoever uses the loop must
  // look at Fault afterwards.
  auto readAll = [&path](ManifestReader& reader, Manifest& out) {
    bool found = false;
    EXPECT_EQ(reader.Open(path, found), "");
    EXPECT_TRUE(found);
    out.Kind = reader.Kind();
    out.NightsSinceFull = reader.NightsSinceFull();
    for (ManifestEntry e; reader.Next(e);) out.Entries.push_back(e);
  };
  ASSERT_EQ(WriteManifest(path, m), "");
  {
    ManifestReader reader;
    Manifest back;
    readAll(reader, back);
    EXPECT_EQ(reader.Fault(), "");
    EXPECT_EQ(dump(back), dump(m));
  }
  struct {
    const char* label;
    std::function<void(Manifest&)> change;
    // The start of the message after the file's name. A value that begins with "line" also tells
    // the loop below to alter the end line.
    std::string fault;
  } cases[] = {
      {"a path given again far from its first",
       [](Manifest& b) { b.Entries[2999].Path = "b/page-2.md"; },
       "the path \"b/page-2.md\" is given to two pages"},
      {"the end line miscounted", [](Manifest&) {}, "line 3004: the \"end\" line does not give"},
  };
  for (const auto& c : cases) {
    Manifest bad = m;
    c.change(bad);
    std::string text = ManifestText(bad);
    // Three header lines and 3000 entries put the end line at 3004. The search runs from the back,
    // and the new count is as long as the old one, so nothing else in the text moves.
    if (c.fault.starts_with("line")) text.replace(text.rfind("end 3000"), 8, "end 2999");
    ASSERT_EQ(ReplaceFile(path, text, 0644), 0);
    ManifestReader reader;
    Manifest back;
    readAll(reader, back);
    // Both faults show at the end, so all 3000 entries have been handed out by then. What a caller
    // did with them must wait for an empty Fault.
    EXPECT_EQ(back.Entries.size(), 3000u) << c.label;
    // The 13 stands for the fixed characters around the path: ten in the opening word, space and
    // quote, and three in the closing quote, comma and space.
    EXPECT_EQ(reader.Fault().substr(0, c.fault.size() + path.size() + 13),
              "manifest \"" + path + "\", " + c.fault)
        << c.label;
    bool found = false;
    // The whole-file reader gives the same message for the same text, but it hands back no
    // entries, where the entry-by-entry one had already given them all.
    EXPECT_EQ(ReadManifest(path, back, found), reader.Fault()) << c.label;
    EXPECT_TRUE(back.Entries.empty()) << c.label;
  }
  ManifestReader missing;
  bool found = true;
  ::unlink(path.c_str());
  EXPECT_EQ(missing.Open(path, found), "");
  EXPECT_FALSE(found);
  ManifestEntry e;
  // After an Open that found no file, asking for an entry is allowed and gives none.
  EXPECT_FALSE(missing.Next(e));
  ::rmdir(dir);
}

}  // namespace
}  // namespace folvane::backup

namespace folvane::backup {
namespace {

// Gives the manifest's text whether the file is packed or plain, going by the two bytes that open
// gzip data, so the tests can look at lines without caring how the file was stored.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::string text;
  if (bytes.starts_with("\x1f\x8b")) {
    EXPECT_EQ(InflateGzip(bytes, size_t{64} << 20, text), "");
  }
  return bytes.starts_with("\x1f\x8b") ? text : bytes;
}

// Gives 0 for a path that cannot be looked up, so it serves both to see whether two names are one
// file and whether a file is still there.
ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// For files that must exist: it checks found and returns the reader's message, so a test can
// expect either "" or a certain refusal.
std::string readBack(const std::string& path, Manifest& out) {
  bool found = false;
  std::string err = ReadManifest(path, out, found);
  EXPECT_TRUE(found) << path;
  return err;
}

// A night's manifest built on the whole manifest of the snapshot before
// holds only what differs, reads back whole through its base, and keeps
// reading once that snapshot is gone; the bases go when nothing is built on
// them.
TEST(BackupManifestTest, BuiltOnTheManifestBefore) {
  char dir[] = "/tmp/manifest-base-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir;
  // The name without its ending is also what a "base" line holds, as in "base A".
  auto at = [&d](const char* name) { return d + "/" + name + ".manifest"; };
  Manifest a;
  a.Kind = "full";
  // With this entry at index 0, pages 1 to 300 sit at the index equal to their id. The edits below
  // depend on it, and it holds for pages past 8 just until page 9 is erased.
  a.Entries.push_back(entry(INT64_MIN, "neg.md"));
  for (int64_t id = 1; id <= 300; ++id) {
    a.Entries.push_back(entry(id, "b/page-" + std::to_string(id) + ".md"));
  }
  ASSERT_EQ(WriteManifest(at("A"), a), "");
  EXPECT_TRUE(fileText(at("A")).starts_with("folvane-backup manifest 1\n"));

  Manifest b = a;
  b.Kind = "incremental";
  b.NightsSinceFull = 1;
  b.Entries[5].Sha256 = Sha256Of("new");  // page 5 changed
  b.Entries[7].FetchedNs += 86400;        // page 7 fetched again, the same
  b.Entries[0].FetchedNs += 1;
  b.Entries.erase(b.Entries.begin() + 9);  // page 9 removed
  b.Entries.push_back(entry(301, "b/new.md"));
  // The third argument is the path of the manifest before. With it the file may be written as
  // differences; without it, as for A, it is written whole.
  ASSERT_EQ(WriteManifest(at("B"), b, at("A")), "");
  // The base is a second name for the same file, not a copy. Unlinking A's own name later
  // therefore leaves the content in place for the manifests that need it.
  EXPECT_EQ(inodeOf(d + "/.manifests/A.manifest"), inodeOf(at("A")));
  const std::string text = fileText(at("B"));
  EXPECT_TRUE(
      text.starts_with("folvane-backup manifest 2\nkind incremental\nnights-since-full "
                       "1\nbase A\n"))
      << text.substr(0, 200);
  // Each kind of difference has its own line: "= ID FETCHED_NS" when just the fetch time changed,
  // "- ID" for a page that is gone, and a full entry for a page that is new or changed.
  EXPECT_NE(text.find("\n= 7 " + std::to_string(b.Entries[7].FetchedNs) + "\n"), std::string::npos);
  EXPECT_NE(text.find("\n= " + std::to_string(INT64_MIN) + " "), std::string::npos);
  EXPECT_NE(text.find("\n- 9\n"), std::string::npos);
  EXPECT_NE(text.find(ManifestEntryLine(b.Entries[5])), std::string::npos);
  EXPECT_NE(text.find(ManifestEntryLine(b.Entries.back())), std::string::npos);
  EXPECT_EQ(text.find("\"id\":1,"), std::string::npos);  // unchanged: the base's
  // Written whole, some 300 entries would take tens of thousands of bytes. Here there are two full
  // entries, three short lines, the header and the end line.
  EXPECT_LT(text.size(), size_t{1000});
  Manifest back;
  EXPECT_EQ(readBack(at("B"), back), "");
  EXPECT_EQ(dump(back), dump(b));

  // Built on B's snapshot: on B's base, A.
  Manifest c = b;
  c.Entries[2].Path = "b/moved.md";
  // C is given B as the one before but names A as its base. A base must itself be whole, so
  // reading a manifest follows one step and not a chain through earlier nights.
  ASSERT_EQ(WriteManifest(at("C"), c, at("B")), "");
  EXPECT_NE(fileText(at("C")).find("\nbase A\n"), std::string::npos);

  // A's snapshot removed, by a prune or by hand: B and C read on.
  ASSERT_EQ(::unlink(at("A").c_str()), 0);
  // A's own file is gone, yet its base must stay, because B and C still name it.
  ASSERT_EQ(RemoveUnusedBases(d), "");
  EXPECT_EQ(readBack(at("B"), back), "");
  EXPECT_EQ(dump(back), dump(b));
  EXPECT_EQ(readBack(at("C"), back), "");
  EXPECT_EQ(dump(back), dump(c));

  // Built on one that drifted far from its base: written whole, the next
  // nights' base.
  Manifest e = c;
  // Giving each page a new hash makes every entry differ from base A, while the ids and paths stay
  // as they were.
  for (ManifestEntry& x : e.Entries) x.Sha256 = Sha256Of(x.Path);
  // E is written on base A although nothing in it matches A any longer, and F, with the same
  // entries, is written whole. So the choice goes by how far the manifest before has moved from
  // its base: C was still close to A, and E is not.
  ASSERT_EQ(WriteManifest(at("E"), e, at("C")), "");
  EXPECT_TRUE(fileText(at("E")).starts_with("folvane-backup manifest 2\n"));
  ASSERT_EQ(WriteManifest(at("F"), e, at("E")), "");
  EXPECT_TRUE(fileText(at("F")).starts_with("folvane-backup manifest 1\n"));
  for (const char* name : {"E", "F"}) {
    EXPECT_EQ(readBack(at(name), back), "") << name;
    EXPECT_EQ(dump(back), dump(e)) << name;
  }
  // With E and F gone, B and C are the manifests left, and both need base A for the checks that
  // follow.
  ASSERT_EQ(::unlink(at("E").c_str()), 0);
  ASSERT_EQ(::unlink(at("F").c_str()), 0);

  // A base that is not the one built on, or none: refused as a whole.
  const std::string base = d + "/.manifests/A.manifest";
  Manifest other = a;
  // A valid manifest that differs from A in the size of one page, 13 for 12. It would read without
  // fault by itself; the digest in B's last line is what shows that it is not the base B was built
  // on.
  other.Entries[1].Size = 13;
  ASSERT_EQ(WriteManifest(base, other), "");
  EXPECT_EQ(readBack(at("B"), back),
            "manifest \"" + at("B") + "\", its base, \"A\", is not the one it was built on");
  EXPECT_TRUE(back.Entries.empty());
  ASSERT_EQ(::unlink(base.c_str()), 0);
  EXPECT_EQ(readBack(at("C"), back), "manifest \"" + at("C") +
                                         "\", line 4: the manifest it is built on, \"" + base +
                                         "\", is missing");

  // Bases nothing is built on any longer go, but none while a manifest does
  // not read: it may be built on any of them.
  ASSERT_EQ(::unlink(at("B").c_str()), 0);
  // The right base is put back, so that the next steps test whether it is kept or removed and not
  // whether it reads.
  ASSERT_EQ(WriteManifest(base, a), "");
  { std::ofstream(at("C"), std::ios::trunc) << "folvane-backup manifest 2\nkind"; }
  // C is now cut off before its base line, so nobody can tell which base it needs. The cleanup
  // reports it and must leave every base alone, even one that no readable manifest names.
  const std::string unread = RemoveUnusedBases(d);
  EXPECT_TRUE(unread.starts_with("manifest \"" + at("C") + "\"")) << unread;
  EXPECT_TRUE(unread.ends_with("; no base of a manifest is removed")) << unread;
  EXPECT_NE(inodeOf(base), ino_t{0});
  ASSERT_EQ(::unlink(at("C").c_str()), 0);
  // With no manifest left beside it, the base has no user and the same call now removes it.
  ASSERT_EQ(RemoveUnusedBases(d), "");
  EXPECT_EQ(inodeOf(base), ino_t{0});
  std::filesystem::remove_all(d);
}

// Lines of a manifest built on another that its writer never gives.
TEST(BackupManifestTest, DamagedManifestsBuiltOnAnotherAreRefused) {
  char dir[] = "/tmp/manifest-base-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir;
  // Made by hand because the base is written straight into this folder, with no earlier manifest
  // to link it from.
  ASSERT_EQ(::mkdir((d + "/.manifests").c_str(), 0755), 0);
  Manifest a;
  a.Kind = "full";
  // The entry lines of the base alone, without its header or end line. This is the text that the
  // digest in a dependent manifest's end line is taken over.
  std::string lines;
  for (int64_t id = 1; id <= 3; ++id) {
    a.Entries.push_back(entry(id, "p" + std::to_string(id) + ".md"));
    lines += ManifestEntryLine(a.Entries.back());
  }
  ASSERT_EQ(WriteManifest(d + "/.manifests/A.manifest", a), "");
  const std::string head = "folvane-backup manifest 2\nkind incremental\nnights-since-full 1\n";
  // The rest of an end line after its own count: how many entries the base has and the digest of
  // their lines. The number before it is the count once the changes are applied, so "end 2 of 3"
  // fits a base of three pages with one removed.
  const std::string of = " of 3 " + Sha256Of(lines).Hex() + "\n";
  struct {
    const char* label;
    std::string text;
    std::string message;  // "" for one that reads
  } cases[] = {
      {"as written", head + "base A\n= 2 5\n- 3\nend 2" + of, ""},
      {"no base", head + "= 2 5\nend 3" + of, "line 4: not \"base NAME\" with a snapshot's name"},
      {"a base outside the folder", head + "base ../A\nend 3" + of,
       "line 4: not \"base NAME\" with a snapshot's name"},
      {"a change of a page the base has not", head + "base A\n= 9 5\nend 3" + of,
       "page 9 changed, but its base has none"},
      {"a removal of one it has not", head + "base A\n- 0\nend 3" + of,
       "page 0 changed, but its base has none"},
      {"another spelling", head + "base A\n= 02 5\nend 3" + of,
       "line 5: not an entry, \"= ID FETCHED_NS\" or \"- ID\""},
      {"out of order", head + "base A\n- 3\n= 2 5\nend 2" + of,
       "line 6: page 2 is out of order or repeated"},
      {"a count that does not match", head + "base A\n- 3\nend 3" + of,
       "the \"end\" line does not give the number of entries, 2"},
      {"no digest", head + "base A\nend 3\n", "line 5: not \"end N of COUNT DIGEST\""},
      {"another base's digest", head + "base A\nend 3 of 3 " + Sha256Of("x").Hex() + "\n",
       "its base, \"A\", is not the one it was built on"},
      {"a missing base", head + "base Z\nend 3" + of, "Z.manifest\", is missing"},
  };
  for (const auto& c : cases) {
    const std::string path = d + "/B.manifest";
    ASSERT_EQ(ReplaceFile(path, c.text, 0644), 0);
    Manifest out;
    std::string err = readBack(path, out);
    if (c.message.empty()) {
      EXPECT_EQ(err, "") << c.label;
      EXPECT_EQ(out.Entries.size(), size_t{2}) << c.label;
      // Index 1 is page 2, as page 1 is taken over from the base unchanged. Using at makes a list
      // that is too short throw instead of being read past its end.
      EXPECT_EQ(out.Entries.at(1).FetchedNs, 5) << c.label;
      continue;
    }
    // Just part of the message is looked for, since the full one starts with the path of a
    // temporary folder whose name differs on each run.
    EXPECT_NE(err.find(c.message), std::string::npos) << c.label << ": " << err;
    EXPECT_TRUE(out.Entries.empty()) << c.label;
  }
  // A base is whole: one built on another is no base.
  ASSERT_EQ(ReplaceFile(d + "/.manifests/Z.manifest", head + "base A\nend 3" + of, 0644), 0);
  ASSERT_EQ(ReplaceFile(d + "/B.manifest", head + "base Z\nend 3" + of, 0644), 0);
  Manifest out;
  EXPECT_NE(readBack(d + "/B.manifest", out).find("its base: manifest"), std::string::npos);
  std::filesystem::remove_all(d);
}

// Paths kept compactly read back whole, across the blocks their names fill,
// and with a folder put in another's place.
TEST(BackupManifestTest, PathTableKeepsEveryPath) {
  PathTable paths;
  std::vector<std::pair<PathTable::Ref, std::string>> kept;
  // Names of up to 4000 bytes: well past one block of names in all.
  for (int i = 0; i < 700; ++i) {
    std::string folder = i % 3 == 0 ? "" : "book-" + std::to_string(i % 7) + "/chapter";
    // Lengths jump about between 0 and 3999 bytes before the number is added: i = 1 gives 37
    // letters and "1" in the folder "book-1/chapter", and i = 0 gives the bare name "0". The
    // number at the end keeps every path different.
    std::string name = std::string(static_cast<size_t>(i * 37 % 4000), 'n') + std::to_string(i);
    std::string path = folder.empty() ? name : folder + "/" + name;
    kept.emplace_back(paths.Add(path, folder), path);
  }
  // Checked after the last Add and not along the way, so that each Ref must still lead to its path
  // once later names have opened new blocks.
  for (const auto& [ref, path] : kept) EXPECT_EQ(paths.Path(ref), path);
  // Gives a new Ref with the same name under another folder; the old one stays usable and is
  // passed in again below. With an empty folder the path is the bare name, without a leading
  // slash.
  const PathTable::Ref moved = paths.WithFolder(kept[1].first, "renamed/book");
  EXPECT_EQ(paths.Folder(moved), "renamed/book");
  EXPECT_EQ(paths.Name(moved), paths.Name(kept[1].first));
  EXPECT_EQ(paths.Path(paths.WithFolder(kept[1].first, "")), paths.Name(kept[1].first));
  // A name that ends its block exactly: the next one starts a block of its own.
  // Sixteen names of 65,534 bytes, each after its two bytes of length, fill
  // the first block of 1 MiB.
  PathTable full;
  std::vector<PathTable::Ref> filling;
  // Each name takes 65,536 bytes with its length, and 16 of them make exactly 1,048,576. Every
  // name has a letter of its own, from a to p, so one written over another would be noticed.
  for (int i = 0; i < 16; ++i) filling.push_back(full.Add(std::string(65534, 'a' + i), ""));
  const PathTable::Ref next = full.Add("book/next.md", "book");
  EXPECT_EQ(full.Path(next), "book/next.md");
  // The names of the full block are read again after the next one was added, to show that it did
  // not overwrite any of them.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(full.Name(filling[i]), std::string(65534, 'a' + i));
  // A slug with a separator: split where the caller says, not at the last "/".
  const PathTable::Ref slug = paths.Add("book/a/b.md", "book");
  EXPECT_EQ(paths.Name(slug), "a/b.md");
  EXPECT_EQ(paths.Path(slug), "book/a/b.md");
}

}  // namespace
}  // namespace folvane::backup
