#include "api.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "form.h"
#include "json-scan.h"
#include "panic.h"
#include "quote.h"
#include "url.h"

namespace folvane {

FolvaneApi NewFolvaneApi(std::string baseUrl, std::string tokenId, std::string tokenSecret) {
  return FolvaneApi{std::move(baseUrl), std::move(tokenId), std::move(tokenSecret)};
}

namespace {

// The ways one byte of a credential can be written in a message: as itself,
// percent-encoded (a URL), or escaped with backslashes, as Quote and JSON
// escape it, once or again inside a text quoted once more ("\"" becomes
// "\\\"", "\\" becomes "\\\\"). Each adds the offsets in `text` just past
// a form of `b` starting at `at` to `ends`.
void formEnds(std::string_view text, size_t at, unsigned char b, std::vector<size_t>& ends) {
  auto hexAt = [&](size_t i) {
    int hi = 0, lo = 0;
    if (i + 2 > text.size() || (hi = json::hexValue(text[i])) < 0 ||
        (lo = json::hexValue(text[i + 1])) < 0) {
      return -1;
    }
    return hi * 16 + lo;
  };
  if (at >= text.size()) return;
  if (static_cast<unsigned char>(text[at]) == b) ends.push_back(at + 1);
  if (text[at] == '%' && hexAt(at + 1) == b) ends.push_back(at + 3);
  size_t run = 0;
  while (at + run < text.size() && text[at + run] == '\\' && run <= 8) ++run;
  if (run == 0) return;
  // Escaped once, and again inside one or two more quotings: a "\"" needs
  // 1, 3 or 7 backslashes, a "\\" 2, 4 or 8, an escape such as "\n" or
  // "\x01" 1, 2 or 4 before it.
  for (size_t lead : {size_t{1}, size_t{2}, size_t{4}}) {
    if (b == '\\' && run >= 2 * lead) ends.push_back(at + 2 * lead);
    if (b == '"' && run >= 2 * lead - 1 && text.substr(at + 2 * lead - 1).starts_with('"')) {
      ends.push_back(at + 2 * lead);
    }
    if (run < lead) continue;
    const std::string_view rest = text.substr(at + lead);
    static constexpr std::string_view kNamed = "a\ab\bf\fn\nr\rt\tv\v";
    for (size_t i = 0; i + 1 < kNamed.size(); i += 2) {
      if (rest.starts_with(kNamed[i]) && b == static_cast<unsigned char>(kNamed[i + 1]))
        ends.push_back(at + lead + 1);
    }
    if (rest.starts_with('x') && hexAt(at + lead + 1) == b) ends.push_back(at + lead + 3);
    if (rest.starts_with("u00") && hexAt(at + lead + 3) == b) ends.push_back(at + lead + 5);
  }
}

// The end of the longest form of `what` in `text` starting at `at`, or npos.
size_t formAt(std::string_view text, size_t at, std::string_view what) {
  std::vector<size_t> reach = {at}, next;
  for (char c : what) {
    next.clear();
    for (size_t p : reach) formEnds(text, p, static_cast<unsigned char>(c), next);
    if (next.empty()) return std::string_view::npos;
    std::sort(next.begin(), next.end());
    next.erase(std::unique(next.begin(), next.end()), next.end());
    reach.swap(next);
  }
  return reach.back();
}

// Replaces every form of `what` in `text` by `with`, from the left.
void replaceForms(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  std::string out;
  size_t copied = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c != what.front() && c != '%' && c != '\\') continue;
    size_t end = formAt(text, at, what);
    if (end == std::string_view::npos) continue;
    out.append(text, copied, at - copied).append(with);
    copied = end;
    at = end - 1;
  }
  if (copied == 0) return;
  out.append(text, copied, std::string::npos);
  text.swap(out);
}

std::string percentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    int hi = 0, lo = 0;
    if (s[i] == '%' && i + 2 < s.size() && (hi = json::hexValue(s[i + 1])) >= 0 &&
        (lo = json::hexValue(s[i + 2])) >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::string HideCredentials(const FolvaneApi& api, std::string text) {
  std::string password, decoded;
  if (auto span = url::PasswordSpan(api.BaseUrl)) {
    password = api.BaseUrl.substr(span->first, span->second - span->first);
    decoded = percentDecoded(password);
  }
  // The longer first, so that a credential holding the other is hidden whole.
  std::pair<std::string_view, std::string_view> hidden[] = {
      {api.TokenSecret, kHiddenSecret}, {password, kHiddenPassword}, {decoded, kHiddenPassword}};
  std::sort(std::begin(hidden), std::end(hidden),
            [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  for (const auto& [what, with] : hidden) replaceForms(text, what, with);
  return text;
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
    // The parameters are the whole query: one written in the base URL goes.
    request.Url = url::WithQuery(request.Url, encoded);
  } else {
    request.Headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.Headers.emplace_back("Content-Length", std::to_string(encoded.size()));
  }
  request.Body = std::move(encoded);
  return request;
}

std::string doRequest(const FolvaneApi& api, std::string_view method,
                      const std::map<std::string, std::string>* params, std::string_view path,
                      RequestInfo* request) {
  http::Request built = getRequest(api, method, params, path);
  if (request == nullptr) return http::Send(built).Body;
  request->Method = built.Method;
  request->Url = built.Url;
  request->Status = 0;
  return http::Send(built, [request](long status) { request->Status = status; }).Body;
}

std::string DescribeRequest(const RequestInfo& request) {
  std::string line = "request: " + request.Method + " " + Quote(url::Redact(request.Url));
  if (request.Status == 0) return line + ", no answer";
  line.append(", status ").append(std::to_string(request.Status));
  if (request.Message) line.append(", message ").append(Quote(*request.Message));
  return line;
}

namespace {

using json::Field;

std::array<Field, 2> fieldsOf(ListResponse& r) {
  return {{{"data", &r.Data}, {"total", &r.Total}}};
}

// A list record's page content (HTML and Markdown) is checked for its type but
// not kept (kChecked); a page fetched in full keeps it (kKept). A book's or
// chapter's description is short plain text, kept from the list: the backup
// records it beside each snapshot.
enum class Content { kKept, kChecked };

json::Target content(std::string& field, Content c) {
  if (c == Content::kKept) return &field;
  return &json::kUnkeptText;
}

std::array<Field, 10> fieldsOf(Book& b, Content /*c*/) {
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

std::array<Field, 11> fieldsOf(Chapter& ch, Content /*c*/) {
  return {{{"id", &ch.Id},
           {"book_id", &ch.BookId},
           {"name", &ch.Name},
           {"slug", &ch.Slug},
           {"description", &ch.Description},
           {"priority", &ch.Priority},
           {"created_at", &ch.CreatedAt},
           {"updated_at", &ch.UpdatedAt},
           {"created_by", &ch.CreatedBy},
           {"updated_by", &ch.UpdatedBy},
           {"owned_by", &ch.OwnedBy}}};
}

std::array<Field, 13> fieldsOf(Page& p, Content c) {
  return {{{"id", &p.Id},
           {"book_id", &p.BookId},
           {"chapter_id", &p.ChapterId},
           {"name", &p.Name},
           {"slug", &p.Slug},
           {"html", content(p.Html, c)},
           {"priority", &p.Priority},
           {"created_at", &p.CreatedAt},
           {"updated_at", &p.UpdatedAt},
           {"draft", &p.Draft},
           {"markdown", content(p.Markdown, c)},
           {"revision_count", &p.RevisionCount},
           {"template", &p.Template}}};
}

// Each element is decoded into one record at a time, which `store` takes
// when the next element starts and after the last: no list of all records is
// ever held.
template <typename Record, typename Store>
std::string decodeEach(std::string_view data, std::string_view name, const Store& store,
                       int64_t& count) {
  Record current;
  bool pending = false;
  decltype(fieldsOf(current, Content::kChecked)) fields;
  auto take = [&] {
    if (pending) store(current);
    current = Record{};
  };
  std::string err = json::DecodeObjectArray(data, name, [&]() -> std::span<const Field> {
    take();
    pending = true;
    ++count;
    fields = fieldsOf(current, Content::kChecked);
    return fields;
  });
  take();
  return err;
}

// Into a map: servers list by id, ascending, so the end is the place, found
// at once.
template <typename Record>
std::string decodeList(std::string_view data, std::string_view name, std::map<int64_t, Record>& out,
                       int64_t& count) {
  return decodeEach<Record>(
      data, name, [&out](Record& r) { out.insert_or_assign(out.end(), r.Id, std::move(r)); },
      count);
}

// The blocks the names and slugs of a page list are packed in; a text of
// more than a quarter of this gets a block of its own.
constexpr size_t kTextBlockBytes = size_t{64} << 10;

bool byId(const ListedPage& a, const ListedPage& b) { return a.Id < b.Id; }

}  // namespace

std::string decodeListResponse(std::string_view body, ListResponse& out) {
  auto fields = fieldsOf(out);
  return json::DecodeObject(body, "list response", fields);
}

std::string decodeRecords(std::string_view data, BookMap& out, int64_t& count) {
  return decodeList(data, "Book", out, count);
}
std::string decodeRecords(std::string_view data, ChapterMap& out, int64_t& count) {
  return decodeList(data, "Chapter", out, count);
}
std::string decodeRecords(std::string_view data, PageMap& out, int64_t& count) {
  return decodeList(data, "Page", out, count);
}
std::string decodeRecords(std::string_view data, PageList& out, int64_t& count) {
  std::string err = decodeEach<Page>(
      data, "Page", [&out](const Page& p) { out.Put(p); }, count);
  out.Settle();
  return err;
}

const char* PageList::keep(std::string_view name, std::string_view slug) {
  const size_t size = name.size() + slug.size();
  if (size == 0) return nullptr;
  textBytes_ += size;
  char* at = nullptr;
  if (size > kTextBlockBytes / 4) {
    // Its own block, before the last one: the room left there stays in use.
    auto block = std::make_unique_for_overwrite<char[]>(size);
    at = block.get();
    blocks_.insert(blocks_.end() - (blocks_.empty() ? 0 : 1), std::move(block));
  } else {
    if (size > freeBytes_) {
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(kTextBlockBytes));
      free_ = blocks_.back().get();
      freeBytes_ = kTextBlockBytes;
    }
    at = free_;
    free_ += size;
    freeBytes_ -= size;
  }
  std::memcpy(at, name.data(), name.size());
  std::memcpy(at + name.size(), slug.data(), slug.size());
  return at;
}

void PageList::Put(const Page& record) {
  if (!records_.empty() && record.Id <= records_.back().Id) inOrder_ = false;
  ListedPage& p = records_.emplace_back();
  p.Id = record.Id;
  p.BookId = record.BookId;
  p.ChapterId = record.ChapterId;
  p.Text = keep(record.Name, record.Slug);
  p.NameSize = static_cast<uint32_t>(record.Name.size());
  p.SlugSize = static_cast<uint32_t>(record.Slug.size());
  p.Priority = record.Priority;
  p.UpdatedAt = record.UpdatedAt;
  p.RevisionCount = record.RevisionCount;
  p.Draft = record.Draft;
  p.Template = record.Template;
}

void PageList::Settle() {
  if (!inOrder_ && settled_ < records_.size()) {
    // Only the records from the first one above the new ones' least id are
    // merged with them: a record repeated from the batch before (a page
    // added meanwhile shifts the offsets) costs a few, not the whole list.
    const auto added = records_.begin() + static_cast<ptrdiff_t>(settled_);
    std::stable_sort(added, records_.end(), byId);
    const auto from = std::lower_bound(records_.begin(), added, *added, byId);
    std::inplace_merge(from, added, records_.end(), byId);
    // Of each id the last one put, which the stable merge leaves last.
    auto out = from;
    for (auto it = from; it != records_.end(); ++it) {
      if (std::next(it) != records_.end() && std::next(it)->Id == it->Id) {
        lostBytes_ += it->NameSize + it->SlugSize;
        continue;
      }
      *out++ = *it;
    }
    records_.erase(out, records_.end());
    inOrder_ = true;
  }
  settled_ = records_.size();
  // A server repeating its records must not grow the blocks without end.
  if (lostBytes_ > kTextBlockBytes && lostBytes_ * 2 > textBytes_) compact();
}

void PageList::compact() {
  std::vector<std::unique_ptr<char[]>> old;
  old.swap(blocks_);
  free_ = nullptr;
  freeBytes_ = textBytes_ = lostBytes_ = 0;
  for (ListedPage& p : records_) {
    p.Text = keep(p.Name(), p.Slug());
  }
}

const ListedPage* PageList::Find(int64_t id) const {
  ListedPage key;
  key.Id = id;
  auto it = std::lower_bound(records_.begin(), records_.begin() + static_cast<ptrdiff_t>(settled_),
                             key, byId);
  return it != records_.begin() + static_cast<ptrdiff_t>(settled_) && it->Id == id ? &*it : nullptr;
}

const ListedPage& PageList::at(int64_t id) const {
  const ListedPage* p = Find(id);
  if (p == nullptr) throw std::out_of_range("PageList::at: no page " + std::to_string(id));
  return *p;
}

std::string decodePage(std::string_view body, Page& out) {
  auto fields = fieldsOf(out, Content::kKept);
  return json::DecodeObject(body, "Page", fields);
}

std::optional<std::string> ServerMessage(const FolvaneApi& api, std::string_view body) {
  // Read by the same rules as every answer; a body that is not JSON, or whose
  // "error" is not an object, is no error object.
  json::RawJson error;
  json::RawJson message;
  std::array<Field, 1> outer = {{{"error", &error}}};
  std::array<Field, 1> inner = {{{"message", &message}}};
  if (!json::DecodeObject(body, "error answer", outer).empty() || error.Text.empty() ||
      !json::DecodeObject(error.Text, "error", inner).empty() || !message.Text.starts_with('"'))
    return std::nullopt;
  std::string text;
  std::array<Field, 1> asText = {{{"message", &text}}};
  if (!json::DecodeObject(error.Text, "error", asText).empty()) return std::nullopt;
  return HideCredentials(api, std::move(text));
}

template <typename List>
int64_t getFromListResponse(std::string_view body, List& out, int64_t* total) {
  ListResponse envelope;
  // A member that is absent or null leaves the field as it is.
  envelope.Total = kNoTotal;
  if (std::string err = decodeListResponse(body, envelope); !err.empty()) Panic(err);
  int64_t count = 0;
  if (std::string err = decodeRecords(envelope.Data.Text, out, count); !err.empty()) Panic(err);
  if (total != nullptr) *total = envelope.Total;
  return count;
}

template int64_t getFromListResponse(std::string_view, BookMap&, int64_t*);
template int64_t getFromListResponse(std::string_view, ChapterMap&, int64_t*);
template int64_t getFromListResponse(std::string_view, PageMap&, int64_t*);
template int64_t getFromListResponse(std::string_view, PageList&, int64_t*);

namespace {

// An abort while the request is sent or its answer decoded names the request
// and its answer; the server's message is looked for only then.
ScopedPanicContext requestContext(const FolvaneApi& api, const RequestInfo& request,
                                  const std::string& body) {
  return ScopedPanicContext([&api, &request, &body] {
    RequestInfo shown = request;
    if (shown.Status != 0 && !shown.Message) shown.Message = ServerMessage(api, body);
    return DescribeRequest(shown);
  });
}

// Inlined into each list operation, so that an abort's trace names the
// operation (a call of it in tail position would leave no frame of its own).
template <typename List>
[[gnu::always_inline]] inline int64_t getList(const FolvaneApi& api, std::string_view path,
                                              int64_t count, int64_t page, List& into,
                                              int64_t* total) {
  auto params = getPagingParams(count, page);
  RequestInfo request;
  std::string body;
  ScopedPanicContext context = requestContext(api, request, body);
  body = doRequest(api, "GET", &params, path, &request);
  return getFromListResponse(body, into, total);
}

}  // namespace

int64_t GetBooks(FolvaneApi api, int64_t count, int64_t page, BookMap& into, int64_t* total) {
  return getList(api, "/books", count, page, into, total);
}

int64_t GetChapters(FolvaneApi api, int64_t count, int64_t page, ChapterMap& into, int64_t* total) {
  return getList(api, "/chapters", count, page, into, total);
}

int64_t GetPages(FolvaneApi api, int64_t count, int64_t page, PageList& into, int64_t* total) {
  return getList(api, "/pages", count, page, into, total);
}

Page GetPage(FolvaneApi api, int64_t id) { return FetchPage(std::move(api), id).Record; }

FetchedPage FetchPage(FolvaneApi api, int64_t id) {
  FetchedPage fetched;
  std::string body;
  ScopedPanicContext context = requestContext(api, fetched.Request, body);
  body = doRequest(api, "GET", nullptr, "/pages/" + std::to_string(id), &fetched.Request);
  if (std::string err = decodePage(body, fetched.Record); !err.empty()) Panic(err);
  // Only an answer that is not the page (no page has the id 0) is searched
  // for the server's words.
  if (fetched.Record.Id != id || id == 0) fetched.Request.Message = ServerMessage(api, body);
  return fetched;
}

}  // namespace folvane
