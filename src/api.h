// The client of the wiki's REST API: the API handle, the server's records and
// the four operations (three list batches and one full page). Every request has
// one fixed form: "<base>/api/<path>", the token in Authorization, and the
// form-encoded parameters both as the query and as the body. Every failure,
// from sending to decoding, aborts the process; while an operation sends its
// request and decodes the answer, an abort names that request and its answer
// on a line of context (DescribeRequest).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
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

// What a list operation reports as "total" when the answer gave none: a
// caller that checks the count can tell "no total" from a total of 0.
inline constexpr int64_t kNoTotal = -1;

// What stands for a credential in text that is shown.
inline constexpr std::string_view kHiddenSecret = "<token secret>";
inline constexpr std::string_view kHiddenPassword = "<password>";

// `text` (words of the server, which received both credentials and may repeat
// them) with every occurrence of the token secret replaced by kHiddenSecret
// and of the base URL's password, as written and percent-decoded, by
// kHiddenPassword.
std::string HideCredentials(const FolvaneApi& api, std::string text);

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

// The records of a list answer by id. A page's content fields (its HTML and
// Markdown) are checked but not kept: the export reads a page's content from
// the page fetched in full. A book's or chapter's description is kept.
using BookMap = std::map<int64_t, Book>;
using ChapterMap = std::map<int64_t, Chapter>;
using PageMap = std::map<int64_t, Page>;

// A page as the page list names it, and as the export keeps it for every
// listed page: no content, and no "created_at" (checked, as every field is,
// but used by nobody). Its name and slug lie one after the other in the
// PageList that holds it, valid as long as that list is (a list answer is at
// most 1 GiB, so each size fits in 32 bits): 80 bytes a page besides them.
struct ListedPage {
  int64_t Id = 0;
  int64_t BookId = 0;
  int64_t ChapterId = 0;
  int64_t Priority = 0;
  Timestamp UpdatedAt;
  int64_t RevisionCount = 0;
  const char* Text = nullptr;  // the name, then the slug
  uint32_t NameSize = 0;
  uint32_t SlugSize = 0;
  bool Draft = false;
  bool Template = false;

  std::string_view Name() const { return {Text, NameSize}; }
  std::string_view Slug() const { return {Text + NameSize, SlugSize}; }
};

// The page list as the export holds it for a whole run, which at a few
// hundred thousand pages is most of what it holds: one ListedPage a page,
// ascending by id, each id once, in a deque (which grows by small blocks,
// never to twice what it holds as a vector may, and never copies what it
// holds to grow), the names and slugs packed in blocks of their own. Read only once settled
// (Settle), which every decoding into it leaves it.
class PageList {
 public:
  using const_iterator = std::deque<ListedPage>::const_iterator;

  PageList() = default;
  PageList(PageList&&) noexcept = default;
  PageList& operator=(PageList&&) noexcept = default;
  // A copy's names would point into the original's blocks.
  PageList(const PageList&) = delete;
  PageList& operator=(const PageList&) = delete;

  // Keeps what a ListedPage holds of `record`. Once settled, it replaces a
  // record with the same id put before, as a later one replaces an earlier
  // one in a map.
  void Put(const Page& record);
  // Puts what was put since the last call into its place by id, the last one
  // put of each id kept. Linear in the list when the new records come after
  // the old ones in ascending order, as servers list them, else in what they
  // overlap (sorting the new ones first).
  void Settle();

  size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  const_iterator begin() const { return records_.begin(); }
  const_iterator end() const { return records_.end(); }
  // The record with `id`, or nullptr.
  const ListedPage* Find(int64_t id) const;
  // The record with `id`; throws std::out_of_range when there is none.
  const ListedPage& at(int64_t id) const;

 private:
  // Where `name` and `slug`, one after the other, are kept now.
  const char* keep(std::string_view name, std::string_view slug);
  void compact();

  std::deque<ListedPage> records_;
  size_t settled_ = 0;   // records_[0, settled_) are ascending by id, each id once
  bool inOrder_ = true;  // and those after them ascending too, above every id before
  std::vector<std::unique_ptr<char[]>> blocks_;  // the names and slugs
  char* free_ = nullptr;                         // room left in the last block
  size_t freeBytes_ = 0;
  size_t textBytes_ = 0;  // of the records kept and of those replaced since
  size_t lostBytes_ = 0;  // of those replaced
};

// One batch of `count` records at offset count × (page − 1), stored into
// `into` by id as each is read, a record replacing one with the same id that
// came before (in this batch or an earlier one). Returns the number of records
// in the batch, a null element included (a zero record, stored under id 0).
// When `total` is given, it receives the answer's "total" (how many records
// the server says it has in all), or kNoTotal when the answer has none
// (absent or null); a negative total is passed on as sent.
// REQUIRES: page >= 1.
int64_t GetBooks(FolvaneApi api, int64_t count, int64_t page, BookMap& into,
                 int64_t* total = nullptr);
int64_t GetChapters(FolvaneApi api, int64_t count, int64_t page, ChapterMap& into,
                    int64_t* total = nullptr);
int64_t GetPages(FolvaneApi api, int64_t count, int64_t page, PageList& into,
                 int64_t* total = nullptr);
// The page with `id`, in full (with its HTML and Markdown).
Page GetPage(FolvaneApi api, int64_t id);

// A request as messages name it, and what came back.
struct RequestInfo {
  std::string Method;  // as sent: "GET"
  std::string Url;     // as built; a password in it is hidden whenever shown
  long Status = 0;     // the HTTP status of the answer; 0 while none has come
  // The "message" of the wiki's error object ({"error": {"message": ...}})
  // when the answer was one; filled where a caller needs it.
  std::optional<std::string> Message;
};

// One line that names a request and its answer, for an abort:
// `request: GET "<url>", status 429, message "Too many requests"`, or
// `request: GET "<url>", no answer`. The URL and the message are quoted as
// names are, the URL's password shown as "***".
std::string DescribeRequest(const RequestInfo& request);

// The "message" of the wiki's JSON error object, {"error": {"message": "..."}}
// (other members allowed), or nothing when `body` is not such an object. The
// credentials of `api` in it are hidden (HideCredentials).
std::optional<std::string> ServerMessage(const FolvaneApi& api, std::string_view body);

// GetPage, together with the answer's status and, when the answer holds
// another page than `id` (a page deleted meanwhile gives 0) or `id` is 0, the
// server's message: what the page export needs to tell a deleted page from a failure.
// The page is decoded exactly as GetPage decodes it.
struct FetchedPage {
  Page Record;
  RequestInfo Request;
};
FetchedPage FetchPage(FolvaneApi api, int64_t id);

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
// `request`, when given, gets the method and URL before sending and the
// status as soon as the answer has come, so that a context line made from it
// is right whatever aborts.
std::string doRequest(const FolvaneApi& api, std::string_view method,
                      const std::map<std::string, std::string>* params, std::string_view path,
                      RequestInfo* request = nullptr);

// The decodings. Each returns "" or the reader's message. The envelope's
// `Data` points into `body`. decodeRecords stores the records of a "data"
// array into `out` as GetBooks describes and adds their number to `count`.
[[nodiscard]] std::string decodeListResponse(std::string_view body, ListResponse& out);
[[nodiscard]] std::string decodeRecords(std::string_view data, BookMap& out, int64_t& count);
[[nodiscard]] std::string decodeRecords(std::string_view data, ChapterMap& out, int64_t& count);
[[nodiscard]] std::string decodeRecords(std::string_view data, PageMap& out, int64_t& count);
// The same decoding as into a PageMap, kept as the export keeps it (settled).
[[nodiscard]] std::string decodeRecords(std::string_view data, PageList& out, int64_t& count);
[[nodiscard]] std::string decodePage(std::string_view body, Page& out);

// Decodes a list answer into `out` (and its "total", or kNoTotal, into
// `total`, when given): the envelope first, then its "data" text, read in place, as an
// array of records. Returns the number of records. Aborts with the reader's
// message on failure, so an answer without "data" aborts with "unexpected end
// of JSON input".
// `List` is one of BookMap, ChapterMap, PageMap and PageList.
template <typename List>
int64_t getFromListResponse(std::string_view body, List& out, int64_t* total = nullptr);

}  // namespace folvane
