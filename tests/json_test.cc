#include "json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace folvane::json {
namespace {

// A record with one field of every kind.
struct Rec {
  int64_t Id = 0;
  std::string Name;
  std::string Kind;
  bool Draft = false;
  Timestamp CreatedAt;
  RawJson Data;
  int64_t Size = 0;

  std::vector<Field> Fields() {
    return {{"id", &Id},
            {"name", &Name},
            {"kind", &Kind},
            {"draft", &Draft},
            {"created_at", &CreatedAt},
            {"data", &Data},
            {"size", &Size}};
  }
};

// Text with every byte outside printable ASCII as \xHH.
std::string Printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

// The fields that are not zero, in one line.
std::string Dump(const Rec& r) {
  std::ostringstream out;
  if (r.Id != 0) out << " id=" << r.Id;
  if (!r.Name.empty()) out << " name=\"" << Printable(r.Name) << '"';
  if (!r.Kind.empty()) out << " kind=\"" << Printable(r.Kind) << '"';
  if (r.Draft) out << " draft=true";
  if (r.CreatedAt != Timestamp{}) {
    out << " created_at=" << r.CreatedAt.Seconds;
    if (r.CreatedAt.Nanos != 0) out << '.' << r.CreatedAt.Nanos;
    if (r.CreatedAt.OffsetSeconds != 0) out << '@' << r.CreatedAt.OffsetSeconds;
  }
  if (!r.Data.Text.empty()) out << " data=" << r.Data.Text;
  if (r.Size != 0) out << " size=" << r.Size;
  std::string s = out.str();
  return s.empty() ? s : s.substr(1);
}

std::string DecodeRec(std::string_view text, Rec& r) {
  std::vector<Field> fields = r.Fields();
  return DecodeObject(text, "Rec", fields);
}

// ---------------------------------------------------------------------------
// Syntax

TEST(JsonSyntaxTest, Accepts) {
  static const char* const kGood[] = {
      "0",
      "-0",
      "1.5e-3",
      "1E+9",
      "-12.0e0",
      "\"\"",
      "true",
      "false",
      "null",
      " [ ] ",
      "\t{}\r\n",
      "[1,[2,[3]],{\"a\":{}}]",
      "{\"\":\"\"}",
      // Any byte from 0x20 up is taken raw, so is invalid UTF-8 and a lone
      // surrogate escape; decoding replaces them.
      "\"\x7f\"",
      "\"\xff\xc0\"",
      "\"\\ud800\"",
      "\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"",
  };
  for (const char* text : kGood) {
    EXPECT_EQ(CheckSyntax(text), "") << text;
  }
}

TEST(JsonSyntaxTest, Refuses) {
  static const struct {
    std::string text;
    const char* message;
  } kBad[] = {
      // Empty, blank and cut off.
      {"", "unexpected end of JSON input"},
      {" \t\r\n", "unexpected end of JSON input"},
      {"[", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"{\"a\"", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"{\"a\":1,", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"\"\\", "unexpected end of JSON input"},
      {"\"\\u12", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"1e+", "unexpected end of JSON input"},

      // Structure.
      {"x", "invalid character 'x' looking for beginning of value at offset 0"},
      {"'a'", "invalid character '\\'' looking for beginning of value at offset 0"},
      {"[1,]", "invalid character ']' looking for beginning of value at offset 3"},
      {"[,1]", "invalid character ',' looking for beginning of value at offset 1"},
      {"{,}", "invalid character ',' looking for beginning of object key string at offset 1"},
      {"{\"a\":1,}",
       "invalid character '}' looking for beginning of object key string at offset 7"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string at offset 1"},
      {"{\"a\" 1}", "invalid character '1' after object key at offset 5"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair at offset 7"},
      {"{\"a\":1]", "invalid character ']' after object key:value pair at offset 6"},
      {"[1 2]", "invalid character '2' after array element at offset 3"},
      {"[1}", "invalid character '}' after array element at offset 2"},
      {"1 2", "invalid character '2' after top-level value at offset 2"},
      {"[1]]", "invalid character ']' after top-level value at offset 3"},
      {"{}x", "invalid character 'x' after top-level value at offset 2"},
      // White space is exactly space, tab, CR and LF.
      {"[\f]", "invalid character 0x0c looking for beginning of value at offset 1"},
      {"[1]\v", "invalid character 0x0b after top-level value at offset 3"},
      {std::string("[\0]", 3), "invalid character 0x00 looking for beginning of value at offset 1"},
      {"\xEF\xBB\xBF{}", "invalid byte-order mark at offset 0"},
      {"\xC3\xA9", "invalid character 0xc3 looking for beginning of value at offset 0"},

      // Literals and numbers.
      {"truE", "invalid character 'E' in literal true (expecting 'e') at offset 3"},
      {"nul1", "invalid character '1' in literal null (expecting 'l') at offset 3"},
      {"NaN", "invalid character 'N' looking for beginning of value at offset 0"},
      {"01", "invalid character '1' after top-level value at offset 1"},
      {"+1", "invalid character '+' looking for beginning of value at offset 0"},
      {"-a", "invalid character 'a' in numeric literal at offset 1"},
      {".5", "invalid character '.' looking for beginning of value at offset 0"},
      {"1.e3", "invalid character 'e' after decimal point in numeric literal at offset 2"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal at offset 3"},
      {"[1.]", "invalid character ']' after decimal point in numeric literal at offset 3"},

      // Strings.
      {"\"a\nb\"", "invalid character 0x0a in string literal at offset 2"},
      {"[\"\t\"]", "invalid character 0x09 in string literal at offset 2"},
      {"\"\\x\"", "invalid character 'x' in string escape code at offset 2"},
      {"\"\\U0041\"", "invalid character 'U' in string escape code at offset 2"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape at offset 5"},
  };
  for (const auto& c : kBad) {
    EXPECT_EQ(CheckSyntax(c.text), c.message) << Printable(c.text);
  }
}

TEST(JsonSyntaxTest, FindsErrorsPastLongStrings) {
  // The string scan goes eight bytes at a time; the control byte must be
  // found wherever it sits in the word.
  for (size_t at = 0; at < 20; ++at) {
    std::string text = "\"" + std::string(40, 'a') + "\"";
    text[1 + at] = '\x1f';
    EXPECT_EQ(CheckSyntax(text),
              "invalid character 0x1f in string literal at offset " + std::to_string(1 + at));
  }
}

TEST(JsonSyntaxTest, NestingLimit) {
  auto arrays = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto objects = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "{\"a\":";
    s += "1";
    s += std::string(depth, '}');
    return s;
  };
  EXPECT_EQ(CheckSyntax(arrays(kMaxDepth)), "");
  EXPECT_EQ(CheckSyntax(objects(kMaxDepth)), "");
  EXPECT_EQ(CheckSyntax(arrays(kMaxDepth + 1)), "nesting deeper than 10000 levels at offset 10000");
  EXPECT_EQ(CheckSyntax(objects(kMaxDepth + 1)),
            "nesting deeper than 10000 levels at offset 50000");
  // Far deeper than any native stack would take.
  EXPECT_EQ(CheckSyntax(std::string(1000000, '[')),
            "nesting deeper than 10000 levels at offset 10000");

  // The decoder skips and keeps deep values without recursing either.
  std::string deep = arrays(kMaxDepth - 1);
  Rec r;
  const std::string doc = "{\"x\":" + deep + ",\"data\":" + deep + ",\"id\":1}";
  EXPECT_EQ(DecodeRec(doc, r), "");
  EXPECT_EQ(r.Id, 1);
  EXPECT_EQ(r.Data.Text, deep);  // in place in `doc`
  EXPECT_EQ(DecodeRec("{\"data\":" + arrays(kMaxDepth) + "}", r),
            "nesting deeper than 10000 levels at offset 10007");
  EXPECT_EQ(DecodeRec(arrays(kMaxDepth), r), "cannot decode array into Rec: want an object");
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(JsonSyntaxTest, ConformanceSuite) {
  // Of the files the standard leaves open, these are refused: byte-order
  // marks and UTF-16 text. Every other one is taken (big numbers, invalid
  // UTF-8, lone surrogates, 500 levels of nesting).
  static const std::set<std::string> kRefusedOpen = {
      "i_string_UTF-16LE_with_BOM.json",
      "i_string_utf16BE_no_BOM.json",
      "i_string_utf16LE_no_BOM.json",
      "i_structure_UTF-8_BOM_empty_object.json",
  };
  std::vector<std::string> failures;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(JSON_TEST_SUITE_DIR)) {
    std::string name = entry.path().filename().string();
    if (name.size() < 2 || name[1] != '_' || !name.ends_with(".json")) continue;
    ++files;
    std::string text = ReadFile(entry.path());
    bool accept = name[0] == 'y' || (name[0] == 'i' && !kRefusedOpen.count(name));
    std::string err = CheckSyntax(text);
    if (accept != err.empty()) {
      failures.push_back(name + (accept ? ": refused: " + err : ": accepted"));
      continue;
    }
    // Decoding must agree with the check, and on an accepted document fail
    // only through a type mismatch.
    Rec r;
    std::string asObject = DecodeRec(text, r);
    std::string asArray = DecodeObjectArray(text, "Rec", [&] {
      static Rec scratch;
      static std::vector<Field> fields = scratch.Fields();
      return std::span<const Field>(fields);
    });
    for (const std::string& got : {asObject, asArray}) {
      if (accept ? !(got.empty() || got.starts_with("cannot decode ")) : got != err) {
        failures.push_back(name + ": decoding gave: " + got);
      }
    }
  }
  EXPECT_GT(files, 300);
  std::sort(failures.begin(), failures.end());
  for (const std::string& f : failures) ADD_FAILURE() << f;
}

// ---------------------------------------------------------------------------
// Decoding into records

TEST(JsonDecodeTest, Object) {
  static const struct {
    std::string text;
    std::string dump;
    std::string error;
  } kCases[] = {
      // Base cases.
      {"{}", "", ""},
      {"null", "", ""},
      {" {\"id\": 7, \"name\": \"n\", \"kind\": \"k\", \"draft\": true, "
       "\"created_at\": \"1970-01-01T00:00:01.5+01:00\", \"data\": [1, {\"a\": null}], "
       "\"size\": -3} ",
       "id=7 name=\"n\" kind=\"k\" draft=true created_at=62135593201.500000000@3600 "
       "data=[1, {\"a\": null}] size=-3",
       ""},
      {"{\"draft\": false, \"name\": \"\"}", "", ""},
      {"{\"data\": \"s\\\"\"}", "data=\"s\\\"\"", ""},
      {"{\"data\": {\"x\": [ 1 , 2 ]} }", "data={\"x\": [ 1 , 2 ]}", ""},

      // Unknown keys are skipped whatever they hold.
      {"{\"other\": {\"id\": 5, \"deep\": [[\"]\", {}]]}, \"id\": 1}", "id=1", ""},
      {"{\"nam\": \"a\", \"namee\": \"b\", \"na_me\": \"c\", \"\": 1}", "", ""},

      // Null and absent leave fields alone; raw JSON keeps its null.
      {"{\"id\": null, \"name\": null, \"draft\": null, \"created_at\": null}", "", ""},
      {"{\"data\": null}", "data=null", ""},

      // A later duplicate wins unless it is null or of the wrong type.
      {"{\"id\": 1, \"id\": 2}", "id=2", ""},
      {"{\"id\": 1, \"id\": null}", "id=1", ""},
      {"{\"name\": \"a\", \"NAME\": \"b\"}", "name=\"b\"", ""},
      {"{\"name\": \"a\", \"name\": 5}", "name=\"a\"",
       "cannot decode number 5 into Rec field \"name\": want a string"},
      {"{\"data\": [1], \"data\": null}", "data=[1]", ""},
      {"{\"data\": null, \"data\": [1]}", "data=[1]", ""},
      {"{\"data\": null, \"DATA\": null}", "data=null", ""},

      // Keys ignore case; "ſ" is an "s" and the Kelvin sign a "k".
      {"{\"ID\": 1, \"Name\": \"n\", \"dRAFT\": true, \"Created_At\": "
       "\"0001-01-01T00:00:01Z\"}",
       "id=1 name=\"n\" draft=true created_at=1", ""},
      {"{\"\xC5\xBFize\": 4, \"\xE2\x84\xAAind\": \"x\"}", "kind=\"x\" size=4", ""},
      {"{\"SIZE\": 4, \"\xE2\x84\xAA\x49ND\": \"x\"}", "kind=\"x\" size=4", ""},
      {"{\"\\u017fize\": 4, \"\\u212Aind\": \"x\"}", "kind=\"x\" size=4", ""},
      {"{\"n\\u0061me\": \"x\", \"\\u0069\\u0064\": 3}", "id=3 name=\"x\"", ""},
      // Other look-alikes do not fold: dotless i, long s in a word without s.
      {"{\"\xC4\xB1\x64\": 1, \"\xC5\xBF\": 2, \"n\xC5\xBFme\": \"x\"}", "", ""},

      // Integers fit in 64 bits and have no fraction or exponent.
      {"{\"id\": 9223372036854775807}", "id=9223372036854775807", ""},
      {"{\"id\": -9223372036854775808}", "id=-9223372036854775808", ""},
      {"{\"id\": -0}", "", ""},
      {"{\"id\": 9223372036854775808}", "",
       "cannot decode number 9223372036854775808 into Rec field \"id\": want an integer"},
      {"{\"id\": -9223372036854775809}", "",
       "cannot decode number -9223372036854775809 into Rec field \"id\": want an integer"},
      {"{\"id\": 1.0}", "", "cannot decode number 1.0 into Rec field \"id\": want an integer"},
      {"{\"id\": 1e3}", "", "cannot decode number 1e3 into Rec field \"id\": want an integer"},
      {"{\"id\": 0.5E-1}", "",
       "cannot decode number 0.5E-1 into Rec field \"id\": want an integer"},
      {"{\"id\": 1" + std::string(100, '0') + "}", "",
       "cannot decode number 1" + std::string(63, '0') + "..." +
           " into Rec field \"id\": want an integer"},

      // Other mismatches, named by the key as written.
      {"{\"id\": \"1\"}", "", "cannot decode string into Rec field \"id\": want an integer"},
      {"{\"ID\": true}", "", "cannot decode true into Rec field \"ID\": want an integer"},
      {"{\"id\": [1]}", "", "cannot decode array into Rec field \"id\": want an integer"},
      {"{\"id\": {}}", "", "cannot decode object into Rec field \"id\": want an integer"},
      {"{\"name\": false}", "", "cannot decode false into Rec field \"name\": want a string"},
      {"{\"name\": [\"a\"]}", "", "cannot decode array into Rec field \"name\": want a string"},
      {"{\"draft\": 0}", "", "cannot decode number 0 into Rec field \"draft\": want a boolean"},
      {"{\"draft\": \"true\"}", "",
       "cannot decode string into Rec field \"draft\": want a boolean"},
      {"{\"n\\u0061me\": 1}", "",
       "cannot decode number 1 into Rec field \"n\\u0061me\": want a string"},

      // Decoding goes on after a mismatch; the first one is reported.
      {"{\"id\": \"x\", \"name\": 5, \"size\": 3}", "size=3",
       "cannot decode string into Rec field \"id\": want an integer"},

      // A bad timestamp stops at once, ahead of an earlier mismatch.
      {"{\"created_at\": \"2020-13-01T00:00:00Z\"}", "",
       "cannot decode \"2020-13-01T00:00:00Z\" into Rec field \"created_at\": not an RFC 3339 "
       "timestamp"},
      {"{\"id\": \"x\", \"created_at\": \"\", \"size\": 3}", "",
       "cannot decode \"\" into Rec field \"created_at\": not an RFC 3339 timestamp"},
      // The raw text is quoted as names are: its backslash doubled, a character
      // that JSON lets through raw but that does not print escaped.
      {"{\"size\": 3, \"created_at\": \"2020-01-01T00:00:00\\u005a\"}", "size=3",
       "cannot decode \"2020-01-01T00:00:00\\\\u005a\" into Rec field \"created_at\": not an "
       "RFC 3339 timestamp"},
      {"{\"created_at\": \"2020\x7f\xc2\x9b"
       "2J\xe2\x80\xaeZ\"}",
       "",
       "cannot decode \"2020\\x7f\\u009b2J\\u202eZ\" into Rec field \"created_at\": not an RFC "
       "3339 timestamp"},
      {"{\"created_at\": 5}", "",
       "cannot decode number 5 into Rec field \"created_at\": want an RFC 3339 timestamp string"},
      {"{\"created_at\": {}}", "",
       "cannot decode object into Rec field \"created_at\": want an RFC 3339 timestamp string"},
      {"{\"created_at\": \"" + std::string(63, 'x') + "\xC3\xA9xyz\"}", "",
       "cannot decode \"" + std::string(63, 'x') +
           "...\" into Rec field \"created_at\": not an RFC 3339 timestamp"},
      {"{\"created_at\": \"1970-01-01T00:00:00Z\", \"created_at\": null}", "created_at=62135596800",
       ""},

      // The top level must be an object.
      {"[]", "", "cannot decode array into Rec: want an object"},
      {"5", "", "cannot decode number into Rec: want an object"},
      {"\"x\"", "", "cannot decode string into Rec: want an object"},
      {"true", "", "cannot decode true into Rec: want an object"},

      // A syntax error anywhere means nothing is decoded.
      {"{\"id\": 1, \"name\": \"a\",}", "",
       "invalid character '}' looking for beginning of object key string at offset 22"},
      {"{\"id\": 1} {", "", "invalid character '{' after top-level value at offset 10"},
      {"", "", "unexpected end of JSON input"},
  };
  for (const auto& c : kCases) {
    Rec r;
    std::string err = DecodeRec(c.text, r);
    EXPECT_EQ(err, c.error) << Printable(c.text);
    EXPECT_EQ(Dump(r), c.dump) << Printable(c.text);
  }
}

TEST(JsonDecodeTest, ExactKeyBeforeFolded) {
  int64_t lower = 0, upper = 0;
  const Field fields[] = {{"ab", &lower}, {"AB", &upper}};
  EXPECT_EQ(DecodeObject("{\"AB\": 2, \"aB\": 1}", "T", fields), "");
  EXPECT_EQ(lower, 1);  // "aB" folds to the first in table order
  EXPECT_EQ(upper, 2);  // "AB" matches exactly
}

TEST(JsonDecodeTest, Strings) {
  static const struct {
    std::string json;  // the contents between the quotes
    std::string want;
  } kCases[] = {
      // Escapes.
      {"abc", "abc"},
      {"\\\"\\\\\\/\\b\\f\\n\\r\\t", "\"\\/\b\f\n\r\t"},
      {"\\u0041\\u00e9\\u20AC", "A\xC3\xA9\xE2\x82\xAC"},
      {"\\uD83D\\uDE00", "\xF0\x9F\x98\x80"},
      {"\\uDBFF\\uDFFF", "\xF4\x8F\xBF\xBF"},
      {"\\uFFFF", "\xEF\xBF\xBF"},
      {"a\\u0000b", std::string("a\0b", 3)},
      // Lone surrogates.
      {"\\uD83D", "\xEF\xBF\xBD"},
      {"\\uDE00", "\xEF\xBF\xBD"},
      {"\\uD83Dx", "\xEF\xBF\xBDx"},
      {"\\uD83D\\u0041", "\xEF\xBF\xBD\x41"},
      {"\\uD83D\\n", "\xEF\xBF\xBD\n"},
      {"\\uD83D\\uD83D\\uDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"\\uDE00\\uD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Raw UTF-8 passes as it is.
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF", "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"},
      // Each byte of invalid UTF-8 becomes U+FFFD.
      {"\xFF", "\xEF\xBF\xBD"},
      {"\x80", "\xEF\xBF\xBD"},
      {"a\xC3", "a\xEF\xBF\xBD"},
      {"\xC3x", "\xEF\xBF\xBDx"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
      {"\xF0\x80\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // cut off
      {"\xE2\x82\\n", "\xEF\xBF\xBD\xEF\xBF\xBD\n"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF5\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : kCases) {
    Rec r;
    std::string text = "{\"name\": \"" + c.json + "\"}";
    ASSERT_EQ(DecodeRec(text, r), "") << Printable(text);
    EXPECT_EQ(Printable(r.Name), Printable(c.want)) << Printable(c.json);
  }
}

TEST(JsonDecodeTest, LongStringsAtEveryAlignment) {
  // The scans go up to sixteen bytes at a time: place escapes, multi-byte
  // characters and invalid bytes at every position within a block. Short
  // strings and long ones (whose ends the syntax check notes) take different
  // paths; long ones also sit in a skipped member and inside raw JSON.
  const std::string piece = "ab\\\"c\xC3\xA9\xFF\\u20ac0123456789\\\\";
  const std::string decoded =
      "ab\"c\xC3\xA9\xEF\xBF\xBD\xE2\x82\xAC"
      "0123456789\\";
  for (int pieces : {3, 50, 400}) {
    for (size_t lead = 0; lead < 17; ++lead) {
      std::string json(lead, 'x'), want(lead, 'x');
      for (int k = 0; k < pieces; ++k) {
        json += piece;
        want += decoded;
      }
      std::string raw = "[\"" + json + "\", {\"k\": \"" + json + "\"}]";
      Rec r;
      const std::string doc = "{\"skip\":\"" + json + "\",\"data\":" + raw + ",\"name\":\"" + json +
                              "\",\"kind\":\"" + json + "\",\"id\":1}";
      ASSERT_EQ(DecodeRec(doc, r), "");
      EXPECT_EQ(r.Name, want) << pieces << " pieces, lead " << lead;
      EXPECT_EQ(r.Kind, want) << pieces << " pieces, lead " << lead;
      EXPECT_EQ(r.Data.Text, raw);
      EXPECT_EQ(r.Id, 1);
    }
  }
}

std::string DecodeRecs(std::string_view text, std::vector<Rec>& out) {
  std::vector<Field> fields;
  return DecodeObjectArray(text, "Rec", [&] {
    out.emplace_back();
    fields = out.back().Fields();
    return std::span<const Field>(fields);
  });
}

TEST(JsonDecodeTest, ObjectArray) {
  static const struct {
    const char* text;
    std::vector<std::string> dumps;
    const char* error;
  } kCases[] = {
      {"null", {}, ""},
      {" [ ] ", {}, ""},
      {"[{\"id\": 1}, null, {\"id\": 2, \"name\": \"b\"}]", {"id=1", "", "id=2 name=\"b\""}, ""},
      {"[{}]", {""}, ""},
      // A wrong element is a mismatch and leaves a zero record.
      {"[{\"id\": 1}, 5, {\"id\": \"x\"}, {\"id\": 3}]",
       {"id=1", "", "", "id=3"},
       "cannot decode number into Rec list element: want an object"},
      {"[[{\"id\": 1}], {\"id\": 2}]",
       {"", "id=2"},
       "cannot decode array into Rec list element: want an object"},
      {"[{\"id\": 1.5}, \"x\"]",
       {"", ""},
       "cannot decode number 1.5 into Rec field \"id\": want an integer"},
      // A bad timestamp stops at once.
      {"[{\"id\": 1, \"created_at\": \"x\", \"size\": 2}, {\"id\": 2}]",
       {"id=1"},
       "cannot decode \"x\" into Rec field \"created_at\": not an RFC 3339 timestamp"},
      // The top level must be an array.
      {"{}", {}, "cannot decode object into Rec list: want an array"},
      {"{\"data\": []}", {}, "cannot decode object into Rec list: want an array"},
      {"0", {}, "cannot decode number into Rec list: want an array"},
      // Nothing of a malformed document is decoded.
      {"", {}, "unexpected end of JSON input"},
      {"[{\"id\": 1}", {}, "unexpected end of JSON input"},
      {"[{\"id\": 1}] x", {}, "invalid character 'x' after top-level value at offset 12"},
  };
  for (const auto& c : kCases) {
    std::vector<Rec> recs;
    EXPECT_EQ(DecodeRecs(c.text, recs), c.error) << c.text;
    std::vector<std::string> dumps(recs.size());
    std::transform(recs.begin(), recs.end(), dumps.begin(), Dump);
    EXPECT_EQ(dumps, c.dumps) << c.text;
  }
}

TEST(JsonDecodeTest, ListEnvelopeThenData) {
  // The two-step decoding of a list answer: the envelope keeps "data" raw,
  // which is then decoded as the array; a missing "data" leaves it empty.
  struct Envelope {
    RawJson Data;
    int64_t Total = 0;
  };
  auto decode = [](std::string_view text, std::vector<Rec>& recs) {
    Envelope e;
    const Field fields[] = {{"data", &e.Data}, {"total", &e.Total}};
    if (std::string err = DecodeObject(text, "ListResponse", fields); !err.empty()) {
      return err;
    }
    return DecodeRecs(e.Data.Text, recs);
  };
  std::vector<Rec> recs;
  EXPECT_EQ(decode("{\"total\": 2, \"data\": [{\"id\": 4}, {\"id\": 5}], \"x\": 1}", recs), "");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].Id, 5);
  recs.clear();
  EXPECT_EQ(decode("{\"data\": null}", recs), "");
  EXPECT_TRUE(recs.empty());
  EXPECT_EQ(decode("{\"error\": {\"message\": \"no\"}}", recs), "unexpected end of JSON input");
  EXPECT_EQ(decode("{\"data\": {}}", recs), "cannot decode object into Rec list: want an array");
  EXPECT_EQ(decode("{\"data\": [], \"total\": \"2\"}", recs),
            "cannot decode string into ListResponse field \"total\": want an integer");
}

}  // namespace
}  // namespace folvane::json
