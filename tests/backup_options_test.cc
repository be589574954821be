/*
 * Checks how backup settings travel from text to a filled Options. ParseCommandLine and
 * ParseConfigText each produce a map from key to value and origin, ResolveOptions lays the command
 * line's map over the file's and settles the mode, and CheckFiles then looks at the paths on disk
 * and loads the token. The last three, like ReadConfigFile, return their refusal as a string,
 * empty on success, so the tables pair an input with an exact message. The origin kept beside a
 * value decides how a later message names the setting.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "backup/options.h"

namespace folvane::backup {
namespace {

using std::chrono::seconds;

// The accepted form is digits followed directly by one lowercase s, m or h: no sign, fraction,
// space or bare number. The upper limit is inclusive, 8784h being 366 days of 24 hours, or
// 31622400 seconds; one hour more is refused, as is a count of seconds far beyond it. Zero is
// accepted here and left to the caller, which refuses it for max-runtime.
TEST(BackupOptionsTest, Durations) {
  struct {
    const char* text;
    long long want;  // -1: refused
  } cases[] = {
      {"3s", 3},
      {"90m", 5400},
      {"6h", 21600},
      {"0s", 0},
      {"8784h", 366LL * 24 * 3600},
      {"8785h", -1},
      {"", -1},
      {"s", -1},
      {"5", -1},
      {"5d", -1},
      {"1.5h", -1},
      {"-1s", -1},
      {" 5s", -1},
      {"5 s", -1},
      {"5S", -1},
      {"99999999999999s", -1},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    if (c.want < 0) {
      EXPECT_FALSE(got) << c.text;
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences the result and must not run
      // on an empty one.
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(got->count(), c.want) << c.text;
    }
  }
}

TEST(BackupOptionsTest, CommandLine) {
  // Covers both ways to give a value, after "=" or as the next argument. A next argument is taken
  // as the value even when it starts with dashes, and "--base-url=" gives an empty value, which
  // still counts as given.
  CommandLine cl =
      ParseCommandLine({"--dest", "/srv/b", "--keep=3", "--quiet", "--base-url=", "--keep", "4",
                        "--token-id", "--looks-like-an-option"});
  ASSERT_EQ(cl.Outcome, CommandOutcome::Run) << cl.Message;
  EXPECT_EQ(cl.Given["dest"].Value, "/srv/b");
  EXPECT_EQ(cl.Given["keep"].Value, "4");  // the last one holds
  EXPECT_EQ(cl.Given["keep"].Origin, "--keep");
  EXPECT_EQ(cl.Given["quiet"].Value, "true");
  EXPECT_EQ(cl.Given["base-url"].Value, "");
  EXPECT_EQ(cl.Given["token-id"].Value, "--looks-like-an-option");
  // A span records where a value sits in the arguments, one for each value given, in order. The
  // five are dest, the first keep, base-url, the second keep and token-id; the overridden keep has
  // its own, and quiet has none because it takes no value. For base-url, "--base-url=" is argument
  // 4 counting from 0, and its value starts after those 11 characters, even though it is empty.
  ASSERT_EQ(cl.Spans.size(), 5u);
  EXPECT_EQ(cl.Spans[2].Name, "base-url");
  EXPECT_EQ(cl.Spans[2].Arg, 4u);
  EXPECT_EQ(cl.Spans[2].Offset, 11u);

  // Help is the outcome whether it comes before or after other options, and neither help nor
  // version needs a destination.
  EXPECT_EQ(ParseCommandLine({"--dest", "x", "--help"}).Outcome, CommandOutcome::Help);
  EXPECT_EQ(ParseCommandLine({"-h", "--dest", "x"}).Outcome, CommandOutcome::Help);
  EXPECT_EQ(ParseCommandLine({"--version"}).Outcome, CommandOutcome::Version);
  EXPECT_EQ(ParseCommandLine({"--full"}).Given["full"].Value, "true");
  EXPECT_EQ(ParseCommandLine({"--"}).Outcome, CommandOutcome::Run);

  struct {
    std::vector<std::string> args;
    const char* message;
  } refused[] = {
      {{"--destination", "x"}, "unrecognized option \"--destination\""},
      {{"-dest", "x"}, "unexpected argument \"-dest\""},
      {{"dest"}, "unexpected argument \"dest\""},
      {{"--dest"}, "option \"--dest\" needs a value"},
      {{"--quiet=yes"}, "option \"--quiet\" takes no value"},
      {{"--", "--dest"}, "unexpected argument \"--dest\""},
      {{"--token-secret", "s3cret"}, "unrecognized option \"--token-secret\""},
  };
  // Names must match in full, so "--token-secret" is not taken as short for "--token-secret-file",
  // and the message leaves out the argument after it, which may be a secret. After "--" everything
  // is positional, and since positional arguments are refused, even a known option fails there.
  for (const auto& c : refused) {
    CommandLine r = ParseCommandLine(c.args);
    EXPECT_EQ(r.Outcome, CommandOutcome::Error) << c.message;
    EXPECT_EQ(r.Message, c.message);
  }
}

TEST(BackupOptionsTest, ConfigText) {
  Settings s;
  EXPECT_EQ(ParseConfigText("# a wiki\n\n  base-url = https://w.example/x=y  \r\n"
                            "dest=/srv/b\naccept-shrink = true\n",
                            "w.conf", s),
            "");
  EXPECT_EQ(s["base-url"].Value, "https://w.example/x=y");
  EXPECT_EQ(s["base-url"].Origin, "w.conf:3");
  EXPECT_EQ(s["dest"].Value, "/srv/b");
  EXPECT_EQ(s["accept-shrink"].Value, "true");

  // Messages give the line but not the text of an unknown key or a malformed line, since a token
  // pasted in the wrong place would otherwise be printed. A repeated key is refused here, naming
  // both lines, whereas on the command line the last value holds. The one key quoted, "keep", is a
  // known name.
  struct {
    const char* text;
    const char* message;
  } refused[] = {
      {"dest = /a\nbase_url = x\n",
       "w.conf:2: unknown key (the keys are the long options without \"--\")"},
      {"config = /other.conf\n",
       "w.conf:1: unknown key (the keys are the long options without \"--\")"},
      {"help = true\n", "w.conf:1: unknown key (the keys are the long options without \"--\")"},
      {"T0kenS3cret = x\n", "w.conf:1: unknown key (the keys are the long options without \"--\")"},
      {"\n\n   just words\n", "w.conf:3: not a \"key = value\" line"},
      {"dest = /a\nT0kenS3cret\n", "w.conf:2: not a \"key = value\" line"},
      // One full night is asked for on the command line; a file says full-every = 1.
      {"full = true\n", "w.conf:1: unknown key (the keys are the long options without \"--\")"},
      {"keep = 3\n# again\nkeep = 4\n", "w.conf:3: key \"keep\" is set again (first at w.conf:1)"},
      {"= x\n", "w.conf:1: unknown key (the keys are the long options without \"--\")"},
  };
  for (const auto& c : refused) {
    // A new map for each case, so that a key accepted in one cannot count as already set in the
    // next.
    Settings out;
    EXPECT_EQ(ParseConfigText(c.text, "w.conf", out), c.message) << c.text;
  }
}

// Write permission for group or others is what gets a file refused; reading by everyone is fine,
// as 0644 shows. Each bad mode sets just one of the two write bits, 0664 the group's and 0602 the
// others', so a check that tested only one of them would fail here.
TEST(BackupOptionsTest, ConfigFileRefusals) {
  // mkdtemp replaces the X's in place, so this has to be a writable array, not a pointer to a
  // literal.
  char tmpl[] = "/tmp/backup-options-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  struct {
    const char* name;
    mode_t mode;
    std::string message;  // after "configuration file \"<path>\": "; "" for none
  } cases[] = {
      {"good.conf", 0644, ""},
      {"group.conf", 0664,
       "may be changed by other users (mode 0664), and it says where the token goes: make it "
       "writable by its owner only (chmod go-w)"},
      {"other.conf", 0602,
       "may be changed by other users (mode 0602), and it says where the token goes: make it "
       "writable by its owner only (chmod go-w)"},
  };
  for (const auto& c : cases) {
    std::string path = dir + "/" + c.name;
    // The temporary stream closes at the end of the statement, so the content is on file before it
    // is read. The mode is set separately because the one given at creation depends on the umask.
    std::ofstream(path) << "dest = /d\n";
    ::chmod(path.c_str(), c.mode);
    Settings out;
    std::string want = c.message.empty() ? "" : "configuration file \"" + path + "\": " + c.message;
    EXPECT_EQ(ReadConfigFile(path, out), want) << c.name;
  }
  std::string cmd = "rm -rf " + dir;
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// The settings that let a night resolve with defaults for the rest. Other tests remove or replace
// one key at a time, so each value here must stay valid: base-url, for one, needs its http scheme.
Settings required() {
  return {{"base-url", {"http://w", "--base-url"}},
          {"token-id", {"id", "--token-id"}},
          {"token-secret-file", {"/s", "--token-secret-file"}},
          {"dest", {"/d", "--dest"}}};
}

TEST(BackupOptionsTest, ResolveDefaultsAndPrecedence) {
  Options o;
  ASSERT_EQ(ResolveOptions(required(), {}, o), "");
  EXPECT_EQ(o.Keep, 7);
  EXPECT_EQ(o.MinShare, 50);
  EXPECT_EQ(o.MaxRuntime, seconds(6 * 3600));
  EXPECT_FALSE(o.RetryAfter);
  EXPECT_FALSE(o.AcceptShrink);
  EXPECT_FALSE(o.Quiet);
  EXPECT_EQ(o.FullEvery, 0);
  EXPECT_EQ(o.RefreshEvery, 7);
  EXPECT_FALSE(o.Full);

  // Here dest comes from the file because it is erased from the command line below, while keep is
  // in both and the command line's 9 beats the file's 3. The other values show the conversions:
  // "80%" becomes 80, the percent sign being allowed, and "5m" becomes 300 seconds.
  Settings file = {{"dest", {"/from-file", "w.conf:1"}}, {"keep", {"3", "w.conf:2"}},
                   {"min-share", {"80%", "w.conf:3"}},   {"retry-after", {"5m", "w.conf:4"}},
                   {"quiet", {"true", "w.conf:5"}},      {"full-every", {"1", "w.conf:6"}}};
  Settings cl = required();
  cl.erase("dest");
  cl["keep"] = {"9", "--keep"};
  cl["full"] = {"true", "--full"};
  Options p;
  ASSERT_EQ(ResolveOptions(cl, file, p), "");
  EXPECT_EQ(p.Dest, "/from-file");
  EXPECT_EQ(p.Keep, 9);
  EXPECT_EQ(p.MinShare, 80);
  EXPECT_EQ(p.RetryAfter, seconds(300));
  EXPECT_TRUE(p.Quiet);
  EXPECT_EQ(p.FullEvery, 1);
  EXPECT_TRUE(p.Full);
}

TEST(BackupOptionsTest, ResolveNewSettingsFromTheFile) {
  Settings file = {{"keep-daily", {"7", "w.conf:1"}},
                   {"keep-weekly", {"4", "w.conf:2"}},
                   {"keep-monthly", {"12", "w.conf:3"}},
                   {"accept-missing-total", {"true", "w.conf:4"}},
                   {"accept-empty", {"false", "w.conf:5"}}};
  Options o;
  ASSERT_EQ(ResolveOptions(required(), file, o), "");
  EXPECT_EQ(o.Run, Mode::Night);
  EXPECT_EQ(o.Keep, 7);
  EXPECT_EQ(o.KeepDaily, 7);
  EXPECT_EQ(o.KeepWeekly, 4);
  EXPECT_EQ(o.KeepMonthly, 12);
  EXPECT_TRUE(o.AcceptMissingTotal);
  EXPECT_FALSE(o.AcceptEmpty);
  // The options that change the history are refused as configuration keys, though ResolveOptions
  // takes the same keys from the command line's map.
  Settings s;
  EXPECT_EQ(ParseConfigText("rollback = 2026-12-21T031500Z\n", "w.conf", s),
            "w.conf:1: unknown key (the keys are the long options without \"--\")");
  EXPECT_EQ(ParseConfigText("pin = 2026-12-21T031500Z\n", "w.conf", s),
            "w.conf:1: unknown key (the keys are the long options without \"--\")");
}

// Changing the history by hand needs the destination only: no wiki, no token.
TEST(BackupOptionsTest, ResolveModes) {
  Settings dest = {{"dest", {"/d", "--dest"}}};
  struct {
    const char* key;
    Mode mode;
  } cases[] = {{"pin", Mode::Pin}, {"unpin", Mode::Unpin}, {"rollback", Mode::Rollback}};
  for (const auto& c : cases) {
    Settings cl = dest;
    // The "-2" at the end checks that a snapshot name with a numeric suffix is valid and is kept
    // whole in ModeSnapshot.
    cl[c.key] = {"2026-12-21T031500Z-2", std::string("--") + c.key};
    Options o;
    ASSERT_EQ(ResolveOptions(cl, {}, o), "") << c.key;
    EXPECT_EQ(o.Run, c.mode) << c.key;
    EXPECT_EQ(o.ModeSnapshot, "2026-12-21T031500Z-2");
    EXPECT_EQ(o.Dest, "/d");
  }
  // The destination may come from the file even for a change by hand; without it in either place
  // the mode is refused.
  Settings cl = {{"pin", {"2026-12-21T031500Z", "--pin"}}};
  Options o;
  EXPECT_EQ(ResolveOptions(cl, {{"dest", {"/from-file", "w.conf:1"}}}, o), "");
  EXPECT_EQ(o.Dest, "/from-file");
  Options none;
  EXPECT_EQ(ResolveOptions(cl, {}, none),
            "missing setting \"dest\": give --dest or \"dest = ...\" in the configuration file");
  // Two modes are refused even though both name the same valid snapshot and the destination is
  // present, so the conflict is the only thing left to report.
  cl = {{"pin", {"2026-12-21T031500Z", "--pin"}},
        {"rollback", {"2026-12-21T031500Z", "--rollback"}},
        {"dest", {"/d", "--dest"}}};
  Options both;
  EXPECT_EQ(ResolveOptions(cl, {}, both), "give only one of --rollback, --pin and --unpin");
}

// Each case changes one key of a set that resolves, so the message can only come from that key.
// The wording follows the origin: a value from "--keep" is reported as "--keep: ...", one from the
// file as "\"keep\" (w.conf:2): ...". Note the differing lower limits: keep must be at least 1,
// while 0 is a valid full-every or refresh-every and means never.
TEST(BackupOptionsTest, ResolveRefusals) {
  struct {
    const char* key;
    Setting setting;  // {"", ""} removes the key
    const char* message;
  } cases[] = {
      {"dest",
       {"", ""},
       "missing setting \"dest\": give --dest or \"dest = ...\" in the configuration file"},
      {"token-id", {"", "w.conf:4"}, "\"token-id\" (w.conf:4) is empty"},
      // A bad value is named by its key and origin, never shown: it may be a
      // secret given to the wrong key.
      {"keep", {"0", "--keep"}, "--keep: not a whole number of at least 1"},
      {"keep", {"s3cret", "w.conf:2"}, "\"keep\" (w.conf:2): not a whole number of at least 1"},
      {"min-share", {"101", "--min-share"}, "--min-share: not a percentage from 0 to 100"},
      {"max-runtime",
       {"0s", "--max-runtime"},
       "--max-runtime: not a duration (a whole number with s, m or h, such as 90m)"},
      {"retry-after",
       {"10", "w.conf:7"},
       "\"retry-after\" (w.conf:7): not a duration (a whole number with s, m or h, such as 90m)"},
      {"quiet", {"s3cret", "w.conf:1"}, "\"quiet\" (w.conf:1): not \"true\" or \"false\""},
      // The export would refuse these on every night and every retry.
      {"base-url",
       {"wiki.example:pa55@host", "w.conf:1"},
       "\"base-url\" (w.conf:1): not an http:// or https:// URL (a base URL names its scheme)"},
      {"base-url",
       {"ftp://wiki.example", "--base-url"},
       "--base-url: not an http:// or https:// URL (a base URL names its scheme)"},
      {"base-url",
       {"//wiki.example", "--base-url"},
       "--base-url: not an http:// or https:// URL (a base URL names its scheme)"},
      {"accept-empty", {"1", "w.conf:2"}, "\"accept-empty\" (w.conf:2): not \"true\" or \"false\""},
      {"keep-weekly", {"-1", "--keep-weekly"}, "--keep-weekly: not a whole number"},
      {"keep-monthly",
       {"12 months", "w.conf:3"},
       "\"keep-monthly\" (w.conf:3): not a whole number"},
      {"pin", {"current", "--pin"}, "--pin: not a snapshot's name (such as 2026-12-21T031500Z)"},
      {"rollback",
       {"../../etc", "--rollback"},
       "--rollback: not a snapshot's name (such as 2026-12-21T031500Z)"},
      {"full-every",
       {"-1", "w.conf:3"},
       "\"full-every\" (w.conf:3): not a whole number (0: never)"},
      {"refresh-every",
       {"7 nights", "--refresh-every"},
       "--refresh-every: not a whole number (0: never)"},
  };
  for (const auto& c : cases) {
    Settings s = required();
    // The empty origin marks removal, not the empty value, because token-id is also tested as
    // present but empty and that has a different message.
    if (c.setting.Origin.empty()) {
      s.erase(c.key);
    } else {
      s[c.key] = c.setting;
    }
    Options o;
    EXPECT_EQ(ResolveOptions(s, {}, o), c.message) << c.key;
  }
}

TEST(BackupOptionsTest, ModesAndWhatTheyRequire) {
  Settings dest = {{"dest", {"/d", "--dest"}}};
  // Takes the map by value, so dest stays as it is for the next case. The origin is built from the
  // key, which makes each added setting look as if it came from the command line.
  auto with = [](Settings s, std::initializer_list<std::pair<const char*, const char*>> more) {
    for (auto [key, value] : more) s[key] = {value, std::string("--") + key};
    return s;
  };
  struct {
    const char* label;
    Settings given;
    Mode mode;
    // Unlike the refusals in ResolveRefusals, those for a bad --snapshot, --to or --accept-once
    // quote the value given.
    const char* message;  // "" when accepted
  } cases[] = {
      // A night needs the wiki and the token; a read-only mode only the destination.
      {"night", required(), Mode::Night, ""},
      {"night without a token", dest, Mode::Night,
       "missing setting \"base-url\": give --base-url or \"base-url = ...\" in the "
       "configuration file"},
      {"verify", with(dest, {{"verify", "true"}}), Mode::Verify, ""},
      {"verify one", with(dest, {{"verify", "true"}, {"snapshot", "2026-12-21T031500Z-2"}}),
       Mode::Verify, ""},
      {"verify current", with(dest, {{"verify", "true"}, {"snapshot", "current"}}), Mode::Verify,
       ""},
      {"verify with a night's settings", with(required(), {{"verify", "true"}}), Mode::Verify, ""},
      {"verify, a base URL without scheme", with(dest, {{"verify", "true"}, {"base-url", "w"}}),
       Mode::Verify, ""},
      {"changes",
       with(dest, {{"changes", "true"}, {"from", "2026-12-20T031500Z"}, {"json", "true"}}),
       Mode::Changes, ""},
      {"verify without dest",
       {{"verify", {"true", "--verify"}}},
       Mode::Verify,
       "missing setting \"dest\": give --dest or \"dest = ...\" in the configuration file"},
      // Each mode's options belong to it.
      {"both modes", with(dest, {{"verify", "true"}, {"changes", "true"}}), Mode::Verify,
       "give only one of --verify, --changes, --list and --history"},
      {"verify and a change by hand",
       with(dest, {{"pin", "2026-12-21T031500Z"}, {"verify", "true"}}), Mode::Pin,
       "--verify cannot be given with --rollback, --pin, --unpin or --accept-once"},
      // --accept-once takes the destination alone, and one of three words.
      {"accept once", with(dest, {{"accept-once", "missing-total"}}), Mode::AcceptOnce, ""},
      {"accept once what", with(dest, {{"accept-once", "everything"}}), Mode::Night,
       "--accept-once: not \"shrink\", \"missing-total\" or \"empty\": \"everything\""},
      {"accept once and a pin",
       with(dest, {{"pin", "2026-12-21T031500Z"}, {"accept-once", "shrink"}}), Mode::Pin,
       "--accept-once cannot be given with --rollback, --pin or --unpin"},
      {"snapshot for a night", with(required(), {{"snapshot", "current"}}), Mode::Night,
       "--snapshot is only for --verify"},
      {"to with verify", with(dest, {{"verify", "true"}, {"to", "current"}}), Mode::Verify,
       "--to is only for --changes"},
      {"json with verify", with(dest, {{"verify", "true"}, {"json", "true"}}), Mode::Verify,
       "--json is only for --changes, --list and --history"},
      // --list and --history; --tree, which needs the snapshot it copies.
      {"list", with(dest, {{"list", "true"}, {"json", "true"}, {"keep", "3"}}), Mode::List, ""},
      {"history by path", with(dest, {{"history", "b/c/page.md"}}), Mode::History, ""},
      {"history of nothing", with(dest, {{"history", ""}}), Mode::History,
       "--history: give a page's id or its path"},
      {"list and history", with(dest, {{"list", "true"}, {"history", "12"}}), Mode::List,
       "give only one of --verify, --changes, --list and --history"},
      {"tree", with(dest, {{"verify", "true"}, {"snapshot", "current"}, {"tree", "/r"}}),
       Mode::Verify, ""},
      {"tree alone", with(dest, {{"verify", "true"}, {"tree", "/r"}}), Mode::Verify,
       "--tree needs --snapshot NAME: the snapshot whose manifest the tree is checked against"},
      {"tree with list", with(dest, {{"list", "true"}, {"tree", "/r"}}), Mode::List,
       "--tree is only for --verify"},
      // A snapshot's name, never a path.
      {"a path", with(dest, {{"verify", "true"}, {"snapshot", "../x"}}), Mode::Verify,
       "--snapshot: not a snapshot's name (such as 2026-12-21T031500Z) or \"current\": \"../x\""},
      {"a name with a path", with(dest, {{"changes", "true"}, {"to", "2026-12-21T031500Z/.."}}),
       Mode::Changes,
       "--to: not a snapshot's name (such as 2026-12-21T031500Z) or \"current\": "
       "\"2026-12-21T031500Z/..\""},
  };
  // Settings that a mode does not use are let through when they are a night's: verify accepts a
  // base-url without a scheme, which a night refuses. Options that belong to another mode, such as
  // --to or --tree, are refused instead.
  for (const auto& c : cases) {
    Options o;
    EXPECT_EQ(ResolveOptions(c.given, {}, o), c.message) << c.label;
    // The mode is checked after refusals too, which pins down when it is set. A verify refused for
    // its --tree has already set Verify, but an unknown word for --accept-once leaves the default,
    // Night. When modes clash, the first one recognized stays: Pin over Verify or AcceptOnce,
    // Verify over Changes, List over History.
    EXPECT_EQ(o.Run, c.mode) << c.label;
  }
  Options o;
  ASSERT_EQ(
      ResolveOptions(with(dest, {{"changes", "true"}, {"to", "current"}, {"json", "true"}}), {}, o),
      "");
  EXPECT_EQ(o.To, "current");
  // An omitted --from is not an error and stays empty, for the code that compares the snapshots to
  // interpret.
  EXPECT_EQ(o.From, "");
  EXPECT_TRUE(o.Json);
  // --list takes the retention options as a night does, the file's under the
  // command line's.
  Options list;
  ASSERT_EQ(ResolveOptions(with(dest, {{"list", "true"}, {"keep", "3"}}),
                           {{"keep", {"9", "f:1"}}, {"keep-daily", {"14", "f:2"}}}, list),
            "");
  EXPECT_EQ(std::make_pair(list.Keep, list.KeepDaily), std::make_pair(3, 14));
}

// Every case but the first has a single fault among the three paths, so its message does not
// depend on the order of the checks. The shared folder is refused despite its sticky bit: that bit
// limits who may remove or rename entries, not who may create them.
TEST(BackupOptionsTest, CheckFilesRefusals) {
  char tmpl[] = "/tmp/backup-options-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  auto file = [&](const std::string& name, const std::string& content, mode_t mode) {
    std::string path = dir + "/" + name;
    std::ofstream(path) << content;
    ::chmod(path.c_str(), mode);
    return path;
  };
  // The newline at the end is part of the test: it is dropped from the token, as the accepted case
  // shows, while a file holding only a newline counts as empty and text after the first line is
  // refused.
  std::string good = file("good", "s3cret\n", 0600);
  std::string open = file("open", "s3cret\n", 0644);
  std::string empty = file("empty", "\n", 0600);
  std::string twoLines = file("two", "s3cret\nmore\n", 0600);
  std::string plain = file("plain", "", 0644);
  ::mkdir((dir + "/dest").c_str(), 0755);
  ::mkdir((dir + "/shared").c_str(), 0755);
  ::chmod((dir + "/shared").c_str(), 01777);
  ::mkdir((dir + "/linked").c_str(), 0755);
  // The link points to a real directory, so a check that followed it would find nothing wrong; the
  // refusal has to come from looking at the link itself.
  ASSERT_EQ(::symlink("/etc", (dir + "/linked/snapshots").c_str()), 0);
  ::mkdir((dir + "/olddest").c_str(), 0755);
  ::mkdir((dir + "/olddest/current").c_str(), 0755);

  struct {
    std::string secret, dest, metrics;
    std::string message;
  } cases[] = {
      {good, dir + "/dest", "", ""},
      {good, dir + "/missing", "", "--dest: \"" + dir + "/missing\": No such file or directory"},
      {good, plain, "", "--dest: \"" + plain + "\" is not a directory"},
      {good, dir + "/olddest", "",
       "\"" + dir +
           "/olddest/current\" is not a symbolic link (a copy made by some other "
           "means?): move it out of \"" +
           dir + "/olddest\" first"},
      {open, dir + "/dest", "",
       "--token-secret-file: \"" + open +
           "\": readable by every user (mode 0644); make it readable by its owner only (chmod "
           "600)"},
      {dir + "/nope", dir + "/dest", "",
       "--token-secret-file: \"" + dir + "/nope\": No such file or directory"},
      {dir, dir + "/dest", "", "--token-secret-file: \"" + dir + "\": not a regular file"},
      {empty, dir + "/dest", "", "--token-secret-file: \"" + empty + "\": empty"},
      {twoLines, dir + "/dest", "",
       "--token-secret-file: \"" + twoLines +
           "\": holds more than one line or a control character"},
      {good, dir + "/shared", "",
       "--dest: \"" + dir +
           "/shared\" may be written by other users (mode 1777), who could put links of their "
           "own in it: make it writable by its owner only (chmod go-w)"},
      {good, dir + "/linked", "",
       "--dest: \"" + dir +
           "/linked/snapshots\" is a symbolic link, not a folder: the snapshots are kept in the "
           "destination itself"},
      {good, dir + "/dest", dir + "/nowhere/w.prom",
       "--metrics-file: the folder of \"" + dir + "/nowhere/w.prom\" is not a directory"},
  };
  // Options is filled directly, without ResolveOptions, so the origins map must be built by hand
  // for messages to name the option. An empty metrics path means none was asked for and is not
  // checked, even though its key is in the map.
  for (const auto& c : cases) {
    Options o;
    o.TokenSecretFile = c.secret;
    o.Dest = c.dest;
    o.MetricsFile = c.metrics;
    Settings origins = {{"dest", {c.dest, "--dest"}},
                        {"token-secret-file", {c.secret, "--token-secret-file"}},
                        {"metrics-file", {c.metrics, "--metrics-file"}}};
    EXPECT_EQ(CheckFiles(origins, o), c.message) << c.secret << " " << c.dest;
    // CheckFiles also has an output: on success it leaves the token's text in the options, so a
    // caller needs it for more than the refusals.
    if (c.message.empty()) {
      EXPECT_EQ(o.TokenSecret, "s3cret");
    }
  }
  // Removing the tree deletes the symbolic link to /etc, not what it points to, since rm does not
  // follow links while descending.
  std::string cmd = "rm -rf " + dir;
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
}  // namespace folvane::backup
