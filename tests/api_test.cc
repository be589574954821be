/*
 * Checks how API requests are built and how the answers are read. getPagingParams and getRequest
 * turn a base URL, a method and a path into a request; decodeListResponse cuts the "data" text out
 * of a list answer, and decodeRecords reads that text into a map or a PageList by id, while
 * decodePage reads a single page. These decoders return "" on success and the cause of failure
 * otherwise. ServerMessage, HideCredentials and DescribeRequest cover what may be shown of a
 * request that went wrong. Many tests run a table of cases, and the tests share no state that
 * changes.
 */
#include "api.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace folvane {
namespace {

const FolvaneApi kApi = NewFolvaneApi("https://wiki.example//", "ID", "SECRET");

// Pages count from 1 and the offset is count * (page - 1), so page 1 starts at 0 and page 3 at 200
// * 2 = 400.
TEST(ApiTest, PagingParams) {
  auto p1 = getPagingParams(200, 1);
  EXPECT_EQ(p1.at("count"), "200");
  EXPECT_EQ(p1.at("offset"), "0");
  EXPECT_EQ(getPagingParams(200, 3).at("offset"), "400");
}

TEST(ApiTest, AuthHeader) { EXPECT_EQ(authHeader(kApi), "Token ID:SECRET"); }

TEST(ApiTest, RequestForm) {
  auto params = getPagingParams(200, 3);
  struct {
    const char* base;
    const char* method;
    bool withParams;
    const char* path;
    const char* url;
    // Filled whenever parameters are given, for GET and HEAD too, although their URL already holds
    // the same text.
    const char* body;
    bool formHeaders;
  } cases[] = {
      {"https://w.example", "GET", true, "/pages",
       "https://w.example/api/pages?count=200&offset=400", "count=200&offset=400", false},
      {"https://w.example///", "get", true, "books",
       "https://w.example/api/books?count=200&offset=400", "count=200&offset=400", false},
      {"http://w.example/wiki/", "GET", false, "/pages/42", "http://w.example/wiki/api/pages/42",
       "", false},
      {"http://w.example", "head", true, "/x", "http://w.example/api/x?count=200&offset=400",
       "count=200&offset=400", false},
      {"http://w.example", "post", true, "//x", "http://w.example/api/x", "count=200&offset=400",
       true},
      // The parameters are the whole query: one in the base URL is replaced,
      // and a fragment there stays after it (it is never sent).
      {"http://w.example/x?a=1", "GET", true, "/pages", "http://w.example/x?count=200&offset=400",
       "count=200&offset=400", false},
      {"http://w.example/x#f", "GET", true, "/pages",
       "http://w.example/x?count=200&offset=400#f/api/pages", "count=200&offset=400", false},
  };
  for (const auto& c : cases) {
    FolvaneApi api = NewFolvaneApi(c.base, "ID", "SECRET");
    // A null pointer means no parameters at all: the URL gets no '?' and the body stays empty.
    http::Request r = getRequest(api, c.method, c.withParams ? &params : nullptr, c.path);
    EXPECT_EQ(r.Url, c.url) << c.base << " " << c.path;
    EXPECT_EQ(r.Body, c.body) << c.url;
    // Compared as a list, so the order counts as well: Authorization first, then the two form
    // headers.
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Authorization", "Token ID:SECRET"}};
    if (c.formHeaders) {
      headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
      // The length of "count=200&offset=400": 9 bytes, the '&', and 10 more.
      headers.emplace_back("Content-Length", "20");
    }
    EXPECT_EQ(r.Headers, headers) << c.url;
    for (char ch : r.Method) EXPECT_TRUE(ch >= 'A' && ch <= 'Z') << r.Method;
  }
}

// A message counts only when the top level is an object whose "error" is an object with a string
// "message". Keys match in any letter case, and other members may stand around them. An empty
// message is still a message and differs from having none, which is why the result is an optional.
TEST(ApiTest, ServerMessageOnlyFromTheWikisErrorObject) {
  struct {
    const char* body;
    const char* message;  // nullptr: not an error object
  } cases[] = {
      {R"({"error": {"code": 404, "message": "Page not found"}})", "Page not found"},
      {R"({"error": {"message": "Too many \"requests\"", "code": 429}, "x": 1})",
       "Too many \"requests\""},
      {R"({"Error": {"MESSAGE": ""}})", ""},
      // Anything else says nothing.
      {R"({"error": {"code": 500}})", nullptr},
      {R"({"error": {"message": 5}})", nullptr},
      {R"({"error": {"message": null}})", nullptr},
      {R"({"error": "Page not found"})", nullptr},
      {R"({"error": null})", nullptr},
      {R"({"message": "top level"})", nullptr},
      {R"([{"error": {"message": "in an array"}}])", nullptr},
      {R"({"error": {"message": "cut")", nullptr},
      {"<html>Internal Server Error</html>", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    std::optional<std::string> got =
        ServerMessage(NewFolvaneApi("http://w", "id", "s3cret"), c.body);
    if (c.message == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.body;
    } else {
      // An optional without a value equals no string, so this also fails when nothing was found,
      // even where the expected message is "".
      EXPECT_EQ(got, c.message) << c.body;
    }
  }
}

// Both the token secret and the password in the base URL are hidden, each under its own label. The
// longer one has to go first: with the secret "xabcx" and the password "abc", hiding "abc" first
// would turn "xabcx" into "x<password>x" and leave the rest of the secret readable. The password
// is known both as written in the URL ("p%40ss") and decoded ("p@ss").
TEST(ApiTest, CredentialsAreHiddenInTheServersWords) {
  struct {
    const char* base;
    const char* secret;
    const char* text;
    const char* shown;
  } cases[] = {
      {"http://w", "s3cret", "bad token id:s3cret (s3cret)",
       "bad token id:<token secret> (<token secret>)"},
      {"http://u:p%40ss@w", "s3cret", "user u, password p%40ss or p@ss",
       "user u, password <password> or <password>"},
      // The longer credential is hidden first, whole.
      {"http://u:abc@w", "xabcx", "xabcx abc", "<token secret> <password>"},
      {"http://u:xabcx@w", "abc", "xabcx abc", "<password> <token secret>"},
      {"http://w", "s3cret", "nothing to hide: s3cre t", "nothing to hide: s3cre t"},
      {"http://w", "", "an empty secret hides nothing", "an empty secret hides nothing"},
      // Every form a message gives them: percent-encoded, quoted once or twice, as JSON.
      {"http://w", "s3cret", "GET /x/%73%33%63r%65t?q=s%33cret",
       "GET /x/<token secret>?q=<token secret>"},
      {"http://u:a%22b%5Cc@w", "s3cret",
       R"(raw a"b\c, quoted "a\"b\\c", twice "\"a\\\"b\\\\c\"", json a\u0022b\u005cc)",
       R"(raw <password>, quoted "<password>", twice "\"<password>\"", json <password>)"},
      {"http://w", "t\x01\n", R"(name "t\x01\n" in "\"t\\x01\\n\"")",
       R"(name "<token secret>" in "\"<token secret>\"")"},
      // A backslash run that is no form of the credential is left as it is.
      {"http://w", "a\"b", R"(a\\"b a\\\\"b a"b)", R"(a\\"b a\\\\"b <token secret>)"},
  };
  // Quoting puts a backslash before each quote and doubles each backslash, so the secret a"b has
  // one backslash before its quote when quoted once and three when quoted twice. Runs of two or
  // four are therefore no form of it, and the last case expects them unchanged.
  for (const auto& c : cases) {
    EXPECT_EQ(HideCredentials(NewFolvaneApi(c.base, "id", c.secret), c.text), c.shown) << c.text;
  }
  // ServerMessage hides the credentials itself; its callers get text that has already been through
  // the replacement.
  EXPECT_EQ(ServerMessage(NewFolvaneApi("http://w", "id", "s3cret"),
                          R"({"error": {"message": "token s3cret is not valid"}})"),
            "token <token secret> is not valid");
}

// Status 0 stands for a request that got no answer. The URL's password is masked, and the server's
// message is quoted with its control characters escaped, so a newline or a terminal sequence in it
// can neither break the line nor reach the terminal as such.
TEST(ApiTest, DescribeRequest) {
  struct {
    RequestInfo request;
    const char* line;
  } cases[] = {
      {{"GET", "http://h:8/api/books?count=200&offset=0", 0, std::nullopt},
       R"(request: GET "http://h:8/api/books?count=200&offset=0", no answer)"},
      {{"GET", "https://u:pw@h/api/pages/3", 500, std::nullopt},
       R"(request: GET "https://u:***@h/api/pages/3", status 500)"},
      {{"GET", "http://h/api/pages/3", 429, "Slow\ndown \x1b[2J"},
       R"(request: GET "http://h/api/pages/3", status 429, message "Slow\ndown \x1b[2J")"},
  };
  for (const auto& c : cases) EXPECT_EQ(DescribeRequest(c.request), c.line);
}

// "data" is kept as its raw JSON text, to be decoded later: a null gives the text "null", a
// missing member gives "". An error object is a valid envelope without records, so it yields no
// failure here. Unknown members are skipped and keys match in any letter case.
TEST(ApiTest, ListEnvelope) {
  struct {
    const char* body;
    const char* data;
    int64_t total;
    const char* err;
  } cases[] = {
      {R"({"data":[{"id":1}],"total":1,"extra":{"x":[1,2]}})", R"([{"id":1}])", 1, ""},
      {R"({"data":null,"total":0})", "null", 0, ""},
      // A later null does not replace the records that came before it.
      {R"({"data":[{"id":1}],"total":1,"data":null})", R"([{"id":1}])", 1, ""},
      {R"({"error":{"message":"bad token"}})", "", 0, ""},
      {R"({"DATA":[],"Total":3})", "[]", 3, ""},
  };
  for (const auto& c : cases) {
    ListResponse r;
    EXPECT_EQ(decodeListResponse(c.body, r), c.err) << c.body;
    EXPECT_EQ(r.Data.Text, c.data) << c.body;
    EXPECT_EQ(r.Total, c.total) << c.body;
  }
  ListResponse r;
  // A total of the wrong type, an array at the top level and text that is no JSON must each give a
  // cause.
  EXPECT_NE(decodeListResponse(R"({"data":[],"total":"3"})", r), "");
  EXPECT_NE(decodeListResponse(R"([{"data":[]}])", r), "");
  EXPECT_NE(decodeListResponse("<html>502 Bad Gateway</html>", r), "");
}

// What a caller checking the count is told: a total of 0 is a total, an
// absent or null one is none.
TEST(ApiTest, ListTotalAsReported) {
  // decodeListResponse leaves Total at 0 when the member is missing, so that value can't tell
  // "none" from "zero"; getFromListResponse reports kNoTotal instead. A negative total is passed
  // on as it came, and a later null doesn't undo an earlier number.
  struct {
    const char* body;
    int64_t total;
  } cases[] = {
      {R"({"data":[{"id":1}],"total":1})", 1},   {R"({"data":[],"total":0})", 0},
      {R"({"data":[{"id":1}]})", kNoTotal},      {R"({"data":[{"id":1}],"total":null})", kNoTotal},
      {R"({"data":[{"id":1}],"total":-5})", -5}, {R"({"data":[],"total":7,"total":null})", 7},
  };
  for (const auto& c : cases) {
    BookMap books;
    // A start value that no case expects, so a call that leaves the total unwritten shows up.
    int64_t total = 12345;
    getFromListResponse(c.body, books, &total);
    EXPECT_EQ(total, c.total) << c.body;
  }
}

TEST(ApiTest, RecordsOfEveryKind) {
  BookMap books;
  int64_t count = 0;
  ASSERT_EQ(decodeRecords(R"([{"id":3,"name":"Ü","slug":"b","description":"d",
      "created_at":"2024-01-02T03:04:05.123Z","updated_at":null,"created_by":1,
      "updated_by":2,"owned_by":3,"image_id":4}, null])",
                          books, count),
            "");
  // The null element counts and becomes a default record under id 0, hence two entries: 3 and 0.
  EXPECT_EQ(count, 2);
  ASSERT_EQ(books.size(), 2u);
  EXPECT_EQ(books.at(3).Name, "Ü");
  EXPECT_EQ(books.at(3).ImageId, 4);
  EXPECT_EQ(books.at(3).Description, "d");
  EXPECT_NE(books.at(3).CreatedAt, Timestamp{});
  EXPECT_EQ(books.at(3).UpdatedAt, Timestamp{});
  EXPECT_EQ(books.at(0).Slug, "");  // the null element

  ChapterMap chapters;
  count = 0;
  ASSERT_EQ(decodeRecords(R"([{"id":5,"book_id":3,"slug":"c","priority":2,"description":"x",
      "created_at":"last tuesday","updated_at":"2024-01-02T03:04:05Z"}])",
                          chapters, count),
            "");
  // A chapter's created_at is kept as the server's text and not parsed, so words that are no date
  // don't fail the batch. A page's is parsed: the bare date at the end of this test is refused.
  EXPECT_EQ(chapters.at(5).CreatedAt, "last tuesday");
  EXPECT_EQ(chapters.at(5).BookId, 3);
  EXPECT_EQ(chapters.at(5).Description, "x");

  PageMap pages;
  count = 0;
  // A null list is an empty one, while empty text is an error.
  EXPECT_EQ(decodeRecords("null", pages, count), "");
  EXPECT_TRUE(pages.empty());
  EXPECT_EQ(count, 0);
  EXPECT_EQ(decodeRecords("", pages, count), "unexpected end of JSON input");
  EXPECT_NE(decodeRecords(R"({"id":1})", pages, count), "");
  EXPECT_NE(decodeRecords(R"([{"id":1,"created_at":"2024-01-02"}])", pages, count), "");
}

// A list page keeps what the export reads from it; its content is checked for
// its type like every field, and not kept (the page fetched in full has it).
TEST(ApiTest, ListRecordsKeepNoContent) {
  PageMap pages;
  int64_t count = 0;
  ASSERT_EQ(decodeRecords(R"([{"id":1,"book_id":2,"chapter_id":3,"name":"N","slug":"s",
      "html":"<p>big</p>","markdown":"# big","draft":true}])",
                          pages, count),
            "");
  const Page& p = pages.at(1);
  EXPECT_EQ(p.BookId, 2);
  EXPECT_EQ(p.ChapterId, 3);
  EXPECT_EQ(p.Name, "N");
  EXPECT_EQ(p.Slug, "s");
  EXPECT_TRUE(p.Draft);
  EXPECT_EQ(p.Html, "");
  EXPECT_EQ(p.Markdown, "");

  // The cause gives the kind of value found, with the value itself for a number or a boolean, and
  // the field as the server spelled it: "Html" stays "Html".
  static const struct {
    const char* data;
    const char* err;
  } wrong[] = {
      {R"([{"id":1,"html":5}])", "cannot decode number 5 into Page field \"html\": want a string"},
      {R"([{"id":1,"markdown":{}}])",
       "cannot decode object into Page field \"markdown\": want a string"},
      {R"([{"id":1,"Html":true}])", "cannot decode true into Page field \"Html\": want a string"},
  };
  for (const auto& c : wrong) {
    PageMap out;
    EXPECT_EQ(decodeRecords(c.data, out, count), c.err) << c.data;
  }
  BookMap books;
  EXPECT_EQ(decodeRecords(R"([{"id":1,"description":[]}])", books, count),
            "cannot decode array into Book field \"description\": want a string");
}

// Records go into the map as they are read: a later one with the same id
// replaces the earlier, within a batch and across batches; the count is of
// the elements, duplicates and nulls included.
TEST(ApiTest, RecordsByIdLaterWins) {
  PageMap pages;
  int64_t count = 0;
  ASSERT_EQ(decodeRecords(R"([{"id":7,"slug":"a","name":"first"},{"id":8,"slug":"b"},
      {"id":7,"slug":"c"},null,null])",
                          pages, count),
            "");
  // Five elements but three entries: ids 7 and 8, and id 0, which both nulls share.
  EXPECT_EQ(count, 5);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages.at(7).Slug, "c");
  EXPECT_EQ(pages.at(7).Name, "");  // the later record whole, not merged
  EXPECT_EQ(pages.at(0).Slug, "");

  count = 0;
  ASSERT_EQ(decodeRecords(R"([{"id":8,"slug":"moved"},{"id":9,"slug":"new"}])", pages, count), "");
  EXPECT_EQ(count, 2);
  // Only id 9 is new; 8 was replaced, and 0 and 7 remain from the first batch.
  EXPECT_EQ(pages.size(), 4u);
  EXPECT_EQ(pages.at(8).Slug, "moved");
  EXPECT_EQ(pages.at(7).Slug, "c");
}

// A page record as both forms keep it, one field after the other.
std::string listed(int64_t id, int64_t book, int64_t chapter, std::string_view name,
                   std::string_view slug, int64_t priority, const Timestamp& updated,
                   int64_t revisions, bool draft, bool isTemplate) {
  // Joining the fields into one string lets whole lists be compared at once. The brackets make an
  // empty name or slug visible in a failure.
  return std::to_string(id) + " " + std::to_string(book) + " " + std::to_string(chapter) + " [" +
         std::string(name) + "] [" + std::string(slug) + "] " + std::to_string(priority) + " " +
         FormatRfc3339(updated) + " " + std::to_string(revisions) + " " + (draft ? "d" : "-") +
         (isTemplate ? "t" : "-");
}

// The export's PageList keeps what a PageMap keeps of the same batches, in
// the same order, whatever order and repeats the server sends them in, and
// its names stay right when it repacks them.
TEST(ApiTest, PageListKeepsWhatTheMapKeeps) {
  // Nearly every field follows from the id, so a field attached to the wrong record shows. Id 7
  // gives book 1, chapter 2, slug "s7", priority 14, the date 2024-01-08, 8 revisions, draft and
  // template. The day is 1 + id % 9, which keeps it to one digit. The name is inserted unescaped
  // and must not need JSON escaping.
  auto record = [](int64_t id, std::string_view name) {
    return "{\"id\":" + std::to_string(id) + ",\"book_id\":" + std::to_string(id % 3) +
           ",\"chapter_id\":" + std::to_string(id % 5) + ",\"name\":\"" + std::string(name) +
           "\",\"slug\":\"s" + std::to_string(id) + "\",\"priority\":" + std::to_string(id * 2) +
           ",\"updated_at\":\"2024-01-0" + std::to_string(1 + id % 9) +
           "T03:04:05.5+01:00\",\"revision_count\":" + std::to_string(id + 1) +
           ",\"draft\":" + (id % 2 ? "true" : "false") +
           ",\"template\":" + (id % 7 == 0 ? "true" : "false") +
           ",\"html\":\"<p>x</p>\",\"created_at\":null}";
  };
  auto batch = [&](std::vector<int64_t> ids, std::string_view name = "p") {
    std::string text = "[";
    for (int64_t id : ids) {
      // A negative id writes a null element. Text longer than the opening "[" means an element is
      // already there and a comma is due.
      text += (text.size() > 1 ? "," : "") + (id < 0 ? std::string("null") : record(id, name));
    }
    return text + "]";
  };
  const std::string longName(40000, 'n');
  std::vector<std::string> repeated;
  // Forty batches replace the same three names of about 40,000 bytes each: some 4.8 MB passes
  // through while only the last 120 KB is still in use, which gives the list reason to repack. The
  // number at the end of the name shows which batch survived.
  for (int i = 0; i < 40; ++i) repeated.push_back(batch({1, 2, 3}, longName + std::to_string(i)));
  const struct {
    const char* label;
    std::vector<std::string> batches;
  } cases[] = {
      {"ascending", {batch({1, 2, 3}), batch({4, 5}), batch({})}},
      {"repeated at the next batch's start", {batch({1, 2, 3}), batch({3, 4, 5})}},
      {"descending", {batch({9, 8, 7}), batch({6, 5}), batch({4, 3, 2, 1})}},
      {"repeats and disorder in one batch", {batch({5, 1, 5, 3, 1}), batch({2, 5, 0})}},
      {"null elements", {batch({-1, 2, -1}), batch({1, -1})}},
      {"interleaved", {batch({2, 4, 6, 8}), batch({1, 3, 5, 7, 9}), batch({4, 10})}},
      {"names of their own block", {batch({1, 2}, longName), batch({3}), batch({2}, "short")}},
      {"a server repeating itself", repeated},
  };
  for (const auto& c : cases) {
    PageMap map;
    PageList list;
    int64_t mapCount = 0, listCount = 0;
    for (const std::string& b : c.batches) {
      ASSERT_EQ(decodeRecords(b, map, mapCount), "") << c.label;
      ASSERT_EQ(decodeRecords(b, list, listCount), "") << c.label;
    }
    EXPECT_EQ(listCount, mapCount) << c.label;
    // The map serves as the reference: its iteration gives both the expected records and their
    // order.
    std::vector<std::string> want, got;
    for (const auto& [id, p] : map) {
      want.push_back(listed(id, p.BookId, p.ChapterId, p.Name, p.Slug, p.Priority, p.UpdatedAt,
                            p.RevisionCount, p.Draft, p.Template));
    }
    for (const ListedPage& p : list) {
      got.push_back(listed(p.Id, p.BookId, p.ChapterId, p.Name(), p.Slug(), p.Priority, p.UpdatedAt,
                           p.RevisionCount, p.Draft, p.Template));
      // Compares addresses: Find must lead to the very element in the list, not to an equal one.
      EXPECT_EQ(list.Find(p.Id), &p) << c.label;
    }
    EXPECT_EQ(got, want) << c.label;
    // No batch holds an id above 10, so 11 is missing in every case: Find gives null, at throws.
    EXPECT_EQ(list.Find(11), nullptr) << c.label;
    EXPECT_THROW(list.at(11), std::out_of_range) << c.label;
  }
}

TEST(ApiTest, Page) {
  Page p;
  ASSERT_EQ(decodePage(R"({"id":42,"book_id":1,"chapter_id":2,"name":"N","Slug":"s",
      "html":"<p>\"hi\"</p>\n","priority":1,"created_at":"2024-01-02T03:04:05Z",
      "updated_at":"2024-01-02T03:04:05+01:00","draft":true,"markdown":null,
      "revision_count":9,"template":false})",
                       p),
            "");
  EXPECT_EQ(p.Id, 42);
  EXPECT_EQ(p.ChapterId, 2);
  EXPECT_EQ(p.Slug, "s");
  EXPECT_EQ(p.Html, "<p>\"hi\"</p>\n");
  EXPECT_EQ(p.Markdown, "");
  EXPECT_TRUE(p.Draft);
  EXPECT_EQ(p.RevisionCount, 9);

  // Both a null and an error object decode without a cause and leave Id at 0, so an empty cause
  // alone doesn't prove that a page came back.
  Page empty;
  EXPECT_EQ(decodePage("null", empty), "");
  EXPECT_EQ(empty.Id, 0);
  EXPECT_EQ(decodePage(R"({"error":{"code":404}})", empty), "");
  EXPECT_EQ(empty.Id, 0);
  EXPECT_NE(decodePage(R"({"id":1,"draft":"yes"})", empty), "");
}

}  // namespace
}  // namespace folvane

namespace folvane {
namespace {

// Values of 4 KiB and more are jumped over by offsets the syntax check noted;
// the members around them must still land where they belong.
TEST(ApiTest, LongMembersAreKeptOrSkippedWhole) {
  // Each record takes at least 58 bytes, so the 300 together exceed 17,000 and "data" is well past
  // the 4 KiB mark. The brackets inside the strings of "tags" would mislead a reader that only
  // counts brackets.
  std::string records;
  for (int i = 1; i <= 300; ++i) {
    if (i > 1) records += ",";
    records += R"({"id":)" + std::to_string(i) + R"(,"slug":"s)" + std::to_string(i) +
               R"(","tags":[{"x":"]}"},[1,[2,{"y":"}"}]]]})";
  }
  std::string data = "[" + records + "]";
  // An unknown member that is long itself and holds two long values, an array padded with 5000
  // spaces and a string of 5000 letters, so that long values also occur inside a skipped one.
  std::string unknown = R"({"deep":[)" + std::string(5000, ' ') + R"(["}"],{"a":"]"}],"s":")" +
                        std::string(5000, 'x') + R"("})";
  // "data" sits between the long unknown member and "total", so both jumps must end at the right
  // byte. The key with its quotes and colon is 7 bytes, the distance added below to find where its
  // value starts.
  std::string body = R"({"links":)" + unknown + R"(,"data":)" + data + R"(,"total":300})";
  ListResponse r;
  ASSERT_EQ(decodeListResponse(body, r), "");
  EXPECT_EQ(r.Data.Text, data);
  // Read in place: "data" is the body's own bytes, not a copy.
  EXPECT_EQ(r.Data.Text.data(), body.data() + body.find(R"("data":)") + 7);
  EXPECT_EQ(r.Total, 300);
  PageMap pages;
  int64_t count = 0;
  // Data.Text points into `body`, which therefore has to outlive this call.
  ASSERT_EQ(decodeRecords(r.Data.Text, pages, count), "");
  EXPECT_EQ(count, 300);
  ASSERT_EQ(pages.size(), 300u);
  EXPECT_EQ(pages.at(300).Slug, "s300");
}

}  // namespace
}  // namespace folvane
