/*
 * Checks the command line parser and the usage text against one small set of options. Tables of
 * arguments go through ParseFlags, and the outcome, message, values, leftover arguments and value
 * positions are compared with the expected ones. The usage tests compare whole texts, so spacing,
 * order and quoting all count.
 */
#include "flags.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace folvane {
namespace {

// The tool's own options, deliberately not in name order.
const std::vector<FlagDef> kDefs = {
    {"tokensecret", "", "Your Folvane API Token Secret"},
    {"baseurl", "", "The base URL of your Folvane instance"},
    {"tokenid", "", "Your Folvane API Token ID"},
    {"exportdir", "./page-export", "The directory to store exported data"},
};

// Gives the outcome as a word, so that a failed comparison prints "Help" and not a raw enum value.
// The last return is reached only by a value outside the enum.
std::string outcomeName(FlagOutcome o) {
  switch (o) {
    case FlagOutcome::Ok:
      return "Ok";
    case FlagOutcome::Help:
      return "Help";
    case FlagOutcome::Error:
      return "Error";
  }
  return "?";
}

// The brackets keep empty arguments and borders visible: {"", "x"} gives "[][x]", while {"a b"}
// and {"a", "b"} give "[a b]" and "[a][b]".
std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out.append("[").append(s).append("]");
  return out;
}

// One command line and what parsing it must give. The fields that apply to another outcome stay
// empty in a row.
struct Case {
  std::vector<std::string> args;
  FlagOutcome outcome;
  std::string message;                       // Error only
  std::map<std::string, std::string> given;  // Ok: values that differ from the defaults
  std::vector<std::string> rest;             // Ok only
};

// An option without "=" takes the next argument whatever it looks like: in "-baseurl -tokenid x"
// the value of baseurl is "-tokenid", and x then ends the parsing. A lone "-" or an empty argument
// also ends it and stays in the rest, whereas "--" ends it and is dropped. When an option is
// repeated, the last value wins.
TEST(FlagsTest, ParseTable) {
  const Case cases[] = {
      // Success and the two spellings
      {{}, FlagOutcome::Ok, "", {}, {}},
      {{"-baseurl", "http://h", "--tokenid=i", "-tokensecret", "s"},
       FlagOutcome::Ok,
       "",
       {{"baseurl", "http://h"}, {"tokenid", "i"}, {"tokensecret", "s"}},
       {}},
      {{"--exportdir", "out"}, FlagOutcome::Ok, "", {{"exportdir", "out"}}, {}},

      // Where parsing stops; what is left is not read
      {{"x", "-baseurl", "b"}, FlagOutcome::Ok, "", {}, {"x", "-baseurl", "b"}},
      {{"-", "-baseurl", "b"}, FlagOutcome::Ok, "", {}, {"-", "-baseurl", "b"}},
      {{"", "-baseurl", "b"}, FlagOutcome::Ok, "", {}, {"", "-baseurl", "b"}},
      {{"-tokenid", "i", "--", "-baseurl", "b"},
       FlagOutcome::Ok,
       "",
       {{"tokenid", "i"}},
       {"-baseurl", "b"}},
      {{"--"}, FlagOutcome::Ok, "", {}, {}},
      {{"-baseurl", "-tokenid", "x"}, FlagOutcome::Ok, "", {{"baseurl", "-tokenid"}}, {"x"}},
      {{"-baseurl", "b", "x", "-nosuch"},
       FlagOutcome::Ok,
       "",
       {{"baseurl", "b"}},
       {"x", "-nosuch"}},

      // Values
      {{"-baseurl", "--"}, FlagOutcome::Ok, "", {{"baseurl", "--"}}, {}},
      {{"-baseurl", "-"}, FlagOutcome::Ok, "", {{"baseurl", "-"}}, {}},
      {{"-baseurl", ""}, FlagOutcome::Ok, "", {}, {}},
      {{"-baseurl=a=b=", "--tokenid==x"},
       FlagOutcome::Ok,
       "",
       {{"baseurl", "a=b="}, {"tokenid", "=x"}},
       {}},
      {{"-exportdir=", "y"}, FlagOutcome::Ok, "", {{"exportdir", ""}}, {"y"}},
      {{"-tokenid", "one", "--tokenid=two"}, FlagOutcome::Ok, "", {{"tokenid", "two"}}, {}},

      // Help, with or without a value, even with a value that looks like an option
      {{"-h"}, FlagOutcome::Help, "", {}, {}},
      {{"--help"}, FlagOutcome::Help, "", {}, {}},
      {{"-help=x"}, FlagOutcome::Help, "", {}, {}},
      {{"-baseurl", "b", "--h", "-nosuch"}, FlagOutcome::Help, "", {}, {}},

      // Errors, exactly as printed
      {{"-BASEURL", "b"}, FlagOutcome::Error, "flag provided but not defined: -BASEURL", {}, {}},
      {{"--foo=bar"}, FlagOutcome::Error, "flag provided but not defined: -foo", {}, {}},
      {{"-Help"}, FlagOutcome::Error, "flag provided but not defined: -Help", {}, {}},
      {{"-tokenid", "i", "-baseurl"},
       FlagOutcome::Error,
       "flag needs an argument: -baseurl",
       {},
       {}},
      {{"--exportdir"}, FlagOutcome::Error, "flag needs an argument: -exportdir", {}, {}},
      {{"---x"}, FlagOutcome::Error, "bad flag syntax: ---x", {}, {}},
      {{"-=x"}, FlagOutcome::Error, "bad flag syntax: -=x", {}, {}},
      {{"--=x"}, FlagOutcome::Error, "bad flag syntax: --=x", {}, {}},
      {{"---"}, FlagOutcome::Error, "bad flag syntax: ---", {}, {}},
      {{"-baseurl", "b", "-="}, FlagOutcome::Error, "bad flag syntax: -=", {}, {}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE("args: " + join(c.args));
    const FlagResult r = ParseFlags(kDefs, c.args);
    // A wrong outcome ends the whole test here, so the later rows do not run; the checks below
    // would mean nothing for it.
    ASSERT_EQ(outcomeName(r.Outcome), outcomeName(c.outcome));
    // Checked for all outcomes: Ok and Help must leave the message empty.
    EXPECT_EQ(r.Message, c.message);
    if (c.outcome != FlagOutcome::Ok) continue;
    // Starts from the defaults of all four options and lays the row's values over them. Since
    // whole maps are compared, the result must also hold the options that were not given.
    // "-exportdir=" must therefore give an empty value and not fall back to "./page-export".
    std::map<std::string, std::string> want = {
        {"baseurl", ""}, {"exportdir", "./page-export"}, {"tokenid", ""}, {"tokensecret", ""}};
    for (const auto& [name, value] : c.given) want[name] = value;
    EXPECT_EQ(r.Values, want);
    EXPECT_EQ(join(r.Rest), join(c.rest));
  }
}

// Each value read, as the text it covers in its argument: "name@arg:text".
TEST(FlagsTest, SpansCoverEveryValueRead) {
  static const struct {
    std::vector<std::string> args;
    std::string spans;
  } cases[] = {
      {{"-tokensecret", "s1", "--tokensecret=s2", "-baseurl=http://u:p@h"},
       "tokensecret@1:s1 tokensecret@2:s2 baseurl@3:http://u:p@h"},
      {{"-tokensecret=", "-tokenid", "-tokensecret"}, "tokensecret@0: tokenid@2:-tokensecret"},
      {{"-baseurl=a=b", "x", "-tokensecret", "s"}, "baseurl@0:a=b"},
      {{"-tokensecret", "s", "--", "-tokensecret", "t"}, "tokensecret@1:s"},
      // Values read before an error or a request for help are still reported.
      {{"-tokensecret=s", "-nosuch"}, "tokensecret@0:s"},
      {{"-tokensecret", "s", "-h"}, "tokensecret@1:s"},
  };
  for (const auto& c : cases) {
    const FlagResult r = ParseFlags(kDefs, c.args);
    std::string got;
    for (const FlagValueSpan& span : r.Spans) {
      if (!got.empty()) got += " ";
      // Arg is an index into the arguments, and Offset and Length count bytes within that
      // argument. For "--tokensecret=s2" the value starts at 2 + 11 + 1 = 14 and is 2 long. For
      // "-tokensecret=" the offset equals the argument's length, 13, which substr accepts and
      // answers with an empty text; an offset beyond the end would throw.
      got += span.Name + "@" + std::to_string(span.Arg) + ":" +
             c.args[span.Arg].substr(span.Offset, span.Length);
    }
    EXPECT_EQ(got, c.spans) << join(c.args);
  }
}

// The definitions are not in name order, so this also proves the sorting. Only exportdir has a
// default that is not empty, and only its line shows one.
TEST(FlagsTest, UsageTextListsOptionsByName) {
  EXPECT_EQ(UsageText("./bin/folvane-export", kDefs),
            "Usage of ./bin/folvane-export:\n"
            "  -baseurl string\n"
            "    \tThe base URL of your Folvane instance\n"
            "  -exportdir string\n"
            "    \tThe directory to store exported data (default \"./page-export\")\n"
            "  -tokenid string\n"
            "    \tYour Folvane API Token ID\n"
            "  -tokensecret string\n"
            "    \tYour Folvane API Token Secret\n");
}

TEST(FlagsTest, UsageTextQuotesDefaultsOnOneLine) {
  const struct {
    std::string def;
    std::string shown;
  } cases[] = {
      {"a \"b\" c\\d", R"( (default "a \"b\" c\\d"))"},
      {"l1\nl2\tx\r", R"( (default "l1\nl2\tx\r"))"},
      {std::string("\x01\x1b\x7f", 3), R"( (default "\x01\x1b\x7f"))"},
      {"caf\xc3\xa9 \xe2\x82\xac", " (default \"caf\xc3\xa9 \xe2\x82\xac\")"},
      {"\xc2\x85", R"( (default "\u0085"))"},
      {"bad\xff\xc3", R"( (default "bad\xff\xc3"))"},
      {"\xed\xa0\x80", R"( (default "\xed\xa0\x80"))"},  // an encoded surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(UsageText("p", {{"x", c.def, "h"}}),
              "Usage of p:\n  -x string\n    \th" + c.shown + "\n");
  }
}

}  // namespace
}  // namespace folvane
