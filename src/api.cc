#include "api.h"

#include <array>
#include <cctype>

#include "form.h"
#include "panic.h"

namespace folvane {

FolvaneApi NewFolvaneApi(std::string baseUrl, std::string tokenId, std::string tokenSecret) {
  return FolvaneApi{std::move(baseUrl), std::move(tokenId), std::move(tokenSecret)};
}

std::map<std::string, std::string> getPagingParams(int64_t count, int64_t page) {
  return {{"count", std::to_string(count)}, {"offset", std::to_string(count * (page - 1))}};
}

std::string authHeader(const FolvaneApi& api) {
  return "Token " + api.TokenId + ":" + api.TokenSecret;
}

http::Request getRequest(const FolvaneApi& api, std::string_view method,
                         const std::map<std::string, std::string>* params, std::string_view path) {
  http::Request request;
  request.Method.assign(method);
  for (char& c : request.Method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  std::string_view base = api.BaseUrl;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  request.Url.reserve(base.size() + path.size() + 64);
  request.Url.append(base).append("/api/").append(path);

  std::string encoded = params ? FormEncode(*params) : std::string();
  request.Headers.emplace_back("Authorization", authHeader(api));
  if (request.Method == "GET" || request.Method == "HEAD") {
    if (!encoded.empty()) request.Url.append("?").append(encoded);
  } else {
    request.Headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.Headers.emplace_back("Content-Length", std::to_string(encoded.size()));
  }
  request.Body = std::move(encoded);
  return request;
}

std::string doRequest(const FolvaneApi& api, std::string_view method,
                      const std::map<std::string, std::string>* params, std::string_view path) {
  return http::Send(getRequest(api, method, params, path)).Body;
}

namespace {

using json::Field;

std::array<Field, 2> fieldsOf(ListResponse& r) {
  return {{{"data", &r.Data}, {"total", &r.Total}}};
}

std::array<Field, 10> fieldsOf(Book& b) {
  return {{{"id", &b.Id},
           {"name", &b.Name},
           {"slug", &b.Slug},
           {"description", &b.Description},
           {"created_at", &b.CreatedAt},
           {"updated_at", &b.UpdatedAt},
           {"created_by", &b.CreatedBy},
           {"updated_by", &b.UpdatedBy},
           {"owned_by", &b.OwnedBy},
           {"image_id", &b.ImageId}}};
}

std::array<Field, 11> fieldsOf(Chapter& c) {
  return {{{"id", &c.Id},
           {"book_id", &c.BookId},
           {"name", &c.Name},
           {"slug", &c.Slug},
           {"description", &c.Description},
           {"priority", &c.Priority},
           {"created_at", &c.CreatedAt},
           {"updated_at", &c.UpdatedAt},
           {"created_by", &c.CreatedBy},
           {"updated_by", &c.UpdatedBy},
           {"owned_by", &c.OwnedBy}}};
}

std::array<Field, 13> fieldsOf(Page& p) {
  return {{{"id", &p.Id},
           {"book_id", &p.BookId},
           {"chapter_id", &p.ChapterId},
           {"name", &p.Name},
           {"slug", &p.Slug},
           {"html", &p.Html},
           {"priority", &p.Priority},
           {"created_at", &p.CreatedAt},
           {"updated_at", &p.UpdatedAt},
           {"draft", &p.Draft},
           {"markdown", &p.Markdown},
           {"revision_count", &p.RevisionCount},
           {"template", &p.Template}}};
}

template <typename Record>
std::string decodeList(std::string_view data, std::string_view name, std::vector<Record>& out) {
  // The field table points into the element that was appended last; it stays
  // valid until the next element is appended.
  decltype(fieldsOf(std::declval<Record&>())) fields;
  return json::DecodeObjectArray(data, name, [&]() -> std::span<const Field> {
    fields = fieldsOf(out.emplace_back());
    return fields;
  });
}

}  // namespace

std::string decodeListResponse(std::string_view body, ListResponse& out) {
  auto fields = fieldsOf(out);
  return json::DecodeObject(body, "list response", fields);
}

std::string decodeRecords(std::string_view data, std::vector<Book>& out) {
  return decodeList(data, "Book", out);
}
std::string decodeRecords(std::string_view data, std::vector<Chapter>& out) {
  return decodeList(data, "Chapter", out);
}
std::string decodeRecords(std::string_view data, std::vector<Page>& out) {
  return decodeList(data, "Page", out);
}

std::string decodePage(std::string_view body, Page& out) {
  auto fields = fieldsOf(out);
  return json::DecodeObject(body, "Page", fields);
}

template <typename Record>
void getFromListResponse(std::string_view body, std::vector<Record>& out, int64_t* total) {
  ListResponse envelope;
  if (std::string err = decodeListResponse(body, envelope); !err.empty()) Panic(err);
  if (std::string err = decodeRecords(envelope.Data.Text, out); !err.empty()) Panic(err);
  if (total != nullptr) *total = envelope.Total;
}

template void getFromListResponse(std::string_view, std::vector<Book>&, int64_t*);
template void getFromListResponse(std::string_view, std::vector<Chapter>&, int64_t*);
template void getFromListResponse(std::string_view, std::vector<Page>&, int64_t*);

namespace {

template <typename Record>
std::vector<Record> getList(const FolvaneApi& api, std::string_view path, int64_t count,
                            int64_t page, int64_t* total) {
  auto params = getPagingParams(count, page);
  std::string body = doRequest(api, "GET", &params, path);
  std::vector<Record> records;
  getFromListResponse(body, records, total);
  return records;
}

}  // namespace

std::vector<Book> GetBooks(FolvaneApi api, int64_t count, int64_t page, int64_t* total) {
  return getList<Book>(api, "/books", count, page, total);
}

std::vector<Chapter> GetChapters(FolvaneApi api, int64_t count, int64_t page, int64_t* total) {
  return getList<Chapter>(api, "/chapters", count, page, total);
}

std::vector<Page> GetPages(FolvaneApi api, int64_t count, int64_t page, int64_t* total) {
  return getList<Page>(api, "/pages", count, page, total);
}

Page GetPage(FolvaneApi api, int64_t id) {
  std::string body = doRequest(api, "GET", nullptr, "/pages/" + std::to_string(id));
  Page page;
  if (std::string err = decodePage(body, page); !err.empty()) Panic(err);
  return page;
}

}  // namespace folvane
