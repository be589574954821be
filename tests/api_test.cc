#include "api.h"

#include <gtest/gtest.h>

namespace folvane {
namespace {

const FolvaneApi kApi = NewFolvaneApi("https://wiki.example//", "ID", "SECRET");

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
    http::Request r = getRequest(api, c.method, c.withParams ? &params : nullptr, c.path);
    EXPECT_EQ(r.Url, c.url) << c.base << " " << c.path;
    EXPECT_EQ(r.Body, c.body) << c.url;
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Authorization", "Token ID:SECRET"}};
    if (c.formHeaders) {
      headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
      headers.emplace_back("Content-Length", "20");
    }
    EXPECT_EQ(r.Headers, headers) << c.url;
    for (char ch : r.Method) EXPECT_TRUE(ch >= 'A' && ch <= 'Z') << r.Method;
  }
}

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
  EXPECT_NE(decodeListResponse(R"({"data":[],"total":"3"})", r), "");
  EXPECT_NE(decodeListResponse(R"([{"data":[]}])", r), "");
  EXPECT_NE(decodeListResponse("<html>502 Bad Gateway</html>", r), "");
}

TEST(ApiTest, RecordsOfEveryKind) {
  std::vector<Book> books;
  ASSERT_EQ(decodeRecords(R"([{"id":3,"name":"Ü","slug":"b","description":"d",
      "created_at":"2024-01-02T03:04:05.123Z","updated_at":null,"created_by":1,
      "updated_by":2,"owned_by":3,"image_id":4}, null])",
                          books),
            "");
  ASSERT_EQ(books.size(), 2u);
  EXPECT_EQ(books[0].Id, 3);
  EXPECT_EQ(books[0].Name, "Ü");
  EXPECT_EQ(books[0].ImageId, 4);
  EXPECT_NE(books[0].CreatedAt, Timestamp{});
  EXPECT_EQ(books[0].UpdatedAt, Timestamp{});
  EXPECT_EQ(books[1].Id, 0);

  std::vector<Chapter> chapters;
  ASSERT_EQ(decodeRecords(R"([{"id":5,"book_id":3,"slug":"c","priority":2,
      "created_at":"last tuesday","updated_at":"2024-01-02T03:04:05Z"}])",
                          chapters),
            "");
  EXPECT_EQ(chapters.at(0).CreatedAt, "last tuesday");
  EXPECT_EQ(chapters.at(0).BookId, 3);

  std::vector<Page> pages;
  EXPECT_EQ(decodeRecords("null", pages), "");
  EXPECT_TRUE(pages.empty());
  EXPECT_EQ(decodeRecords("", pages), "unexpected end of JSON input");
  EXPECT_NE(decodeRecords(R"({"id":1})", pages), "");
  EXPECT_NE(decodeRecords(R"([{"id":1,"created_at":"2024-01-02"}])", pages), "");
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
  std::string records;
  for (int i = 1; i <= 300; ++i) {
    if (i > 1) records += ",";
    records += R"({"id":)" + std::to_string(i) + R"(,"slug":"s)" + std::to_string(i) +
               R"(","tags":[{"x":"]}"},[1,[2,{"y":"}"}]]]})";
  }
  std::string data = "[" + records + "]";
  std::string unknown = R"({"deep":[)" + std::string(5000, ' ') + R"(["}"],{"a":"]"}],"s":")" +
                        std::string(5000, 'x') + R"("})";
  std::string body = R"({"links":)" + unknown + R"(,"data":)" + data + R"(,"total":300})";
  ListResponse r;
  ASSERT_EQ(decodeListResponse(body, r), "");
  EXPECT_EQ(r.Data.Text, data);
  EXPECT_EQ(r.Total, 300);
  std::vector<Page> pages;
  ASSERT_EQ(decodeRecords(r.Data.Text, pages), "");
  ASSERT_EQ(pages.size(), 300u);
  EXPECT_EQ(pages[299].Id, 300);
  EXPECT_EQ(pages[299].Slug, "s300");
}

}  // namespace
}  // namespace folvane
