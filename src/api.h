// The client of the wiki's REST API: the API handle, the server's records and
// the four operations (three list batches and one full page). Every request has
// one fixed form: "<base>/api/<path>", the token in Authorization, and the
// form-encoded parameters both as the query and as the body. Every failure,
// from sending to decoding, aborts the process.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "http.h"
#include "json.h"
#include "rfc3339.h"

namespace folvane {

// A small value, copied into every call and never changed.
struct FolvaneApi {
  std::string BaseUrl;
  std::string TokenId;
  std::string TokenSecret;
};

// Makes the handle. Checks nothing and opens no connection.
FolvaneApi NewFolvaneApi(std::string baseUrl, std::string tokenId, std::string tokenSecret);

struct ListResponse {
  json::RawJson Data;
  int64_t Total = 0;
};

struct Book {
  int64_t Id = 0;
  std::string Name;
  std::string Slug;
  std::string Description;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  int64_t CreatedBy = 0;
  int64_t UpdatedBy = 0;
  int64_t OwnedBy = 0;
  int64_t ImageId = 0;
};

struct Chapter {
  int64_t Id = 0;
  int64_t BookId = 0;
  std::string Name;
  std::string Slug;
  std::string Description;
  int64_t Priority = 0;
  std::string CreatedAt;  // kept as the string received
  Timestamp UpdatedAt;
  int64_t CreatedBy = 0;
  int64_t UpdatedBy = 0;
  int64_t OwnedBy = 0;
};

struct Page {
  int64_t Id = 0;
  int64_t BookId = 0;
  int64_t ChapterId = 0;
  std::string Name;
  std::string Slug;
  std::string Html;
  int64_t Priority = 0;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  bool Draft = false;
  std::string Markdown;
  int64_t RevisionCount = 0;
  bool Template = false;
};

// One batch of `count` records at offset count × (page − 1). When `total` is
// given, it receives the answer's "total" (how many records the server says
// it has in all; 0 when the answer holds none).
// REQUIRES: page >= 1.
std::vector<Book> GetBooks(FolvaneApi api, int64_t count, int64_t page, int64_t* total = nullptr);
std::vector<Chapter> GetChapters(FolvaneApi api, int64_t count, int64_t page,
                                 int64_t* total = nullptr);
std::vector<Page> GetPages(FolvaneApi api, int64_t count, int64_t page, int64_t* total = nullptr);
// The page with `id`, in full (with its HTML and Markdown).
Page GetPage(FolvaneApi api, int64_t id);

// ---- The pieces of the operations, for tests and fuzzers. ----

// {"count": "<count>", "offset": "<count × (page − 1)>"}.
// REQUIRES: page >= 1 (page numbers start at 1).
std::map<std::string, std::string> getPagingParams(int64_t count, int64_t page);

// "Token <id>:<secret>".
std::string authHeader(const FolvaneApi& api);

// Builds the request: upper-cased method, "<base without trailing '/'>/api/
// <path without leading '/'>", the encoded `params` (may be null) as the body,
// and for GET and HEAD also as the query; other methods get Content-Type and
// Content-Length headers.
http::Request getRequest(const FolvaneApi& api, std::string_view method,
                         const std::map<std::string, std::string>* params, std::string_view path);

// Builds, sends and returns the whole body of the answer, whatever its status.
std::string doRequest(const FolvaneApi& api, std::string_view method,
                      const std::map<std::string, std::string>* params, std::string_view path);

// The decodings. Each returns "" or the reader's message.
[[nodiscard]] std::string decodeListResponse(std::string_view body, ListResponse& out);
[[nodiscard]] std::string decodeRecords(std::string_view data, std::vector<Book>& out);
[[nodiscard]] std::string decodeRecords(std::string_view data, std::vector<Chapter>& out);
[[nodiscard]] std::string decodeRecords(std::string_view data, std::vector<Page>& out);
[[nodiscard]] std::string decodePage(std::string_view body, Page& out);

// Decodes a list answer into `out` (and its "total" into `total`, when
// given): the envelope first, then its "data" text as an array of records.
// Aborts with the reader's message on failure, so an answer without "data"
// aborts with "unexpected end of JSON input".
template <typename Record>
void getFromListResponse(std::string_view body, std::vector<Record>& out, int64_t* total = nullptr);

}  // namespace folvane
