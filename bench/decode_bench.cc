// Decoding throughput: our reader against nlohmann::json and simdjson's DOM
// parser on the same bytes. Two inputs, made here from a fixed seed so that
// every run measures the same text:
//   page  a single page answer whose "html" member holds about 20 MB of HTML
//         as an editor produces it (attributes in quotes, one element per
//         line, tables, code, non-ASCII prose), written the way the server
//         writes JSON: quotes, newlines, tabs and "/" escaped, a few \u
//         escapes, other non-ASCII text as raw UTF-8;
//   list  a list answer with 10,000 page records (no "html", no "markdown").
// Every reader does the same work: the whole decoding of the answer into the
// program's records (`Page`, every field, the timestamps parsed with the same
// RFC 3339 function), as the program needs them. Ours checks the syntax and
// decodes; nlohmann::json and simdjson's DOM parser build their document trees
// and the records are filled from them, as a program using them would do.
// Before any timing, the records of all three are compared field by field.
// Throughput is counted in bytes of the answer.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api.h"
#include "json.h"
#include "rfc3339.h"

namespace {

using folvane::ListResponse;
using folvane::Page;

constexpr size_t kPageHtmlBytes = 20 * 1000 * 1000;
constexpr int kListRecords = 10000;

// A small fixed-seed generator (xorshift64*): the same text on every machine.
class Rng {
 public:
  uint64_t next() {
    s_ ^= s_ >> 12;
    s_ ^= s_ << 25;
    s_ ^= s_ >> 27;
    return s_ * 0x2545F4914F6CDD1DULL;
  }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  template <typename T, size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

 private:
  uint64_t s_ = 0x9E3779B97F4A7C15ULL;
};

const char* const kWords[] = {
    "the",     "export", "server", "page",    "chapter",   "book",      "install",
    "restart", "config", "backup", "network", "release",   "Grüße",     "naïve",
    "café",    "Zürich", "straße", "déjà",    "Ελληνικά",  "русский",   "текст",
    "日本語",  "文書",   "中文",   "한국어",  "emoji🙂", "→",         "…",
    "€100",    "±5 %",   "and",    "of",      "to",        "with",      "for",
    "before",  "after",  "when",   "version", "database",  "migration", "token"};

std::string sentence(Rng& rng) {
  std::string s;
  size_t n = 6 + rng.below(14);
  for (size_t k = 0; k < n; ++k) {
    if (k) s += ' ';
    std::string_view w = rng.pick(kWords);
    switch (rng.below(16)) {
      case 0:
        s.append("<strong>").append(w).append("</strong>");
        break;
      case 1:
        s.append("<em>").append(w).append("</em>");
        break;
      case 2:
        s.append("<a href=\"https://wiki.example.org/books/manual/page/")
            .append(std::to_string(rng.below(5000)))
            .append("\" target=\"_blank\">")
            .append(w)
            .append("</a>");
        break;
      case 3:
        s.append("<code>").append(w).append("</code>");
        break;
      case 4:
        s.append("\"").append(w).append("\"");
        break;
      default:
        s.append(w);
    }
  }
  s += rng.below(4) == 0 ? "&nbsp;\u00a0!" : ".";
  return s;
}

// HTML of at least `bytes` bytes.
std::string makeHtml(size_t bytes, Rng& rng) {
  std::string html;
  html.reserve(bytes + 4096);
  int id = 0;
  while (html.size() < bytes) {
    std::string bk = "bkmrk-" + std::to_string(++id);
    switch (rng.below(8)) {
      case 0:
        html += "<h2 id=\"" + bk + "\">Section " + std::to_string(id) + ": " +
                std::string(rng.pick(kWords)) + "</h2>\n";
        break;
      case 1: {
        html += "<ul id=\"" + bk + "\">\n";
        for (size_t k = 0, n = 2 + rng.below(5); k < n; ++k) {
          html += "\t<li>" + sentence(rng) + "</li>\n";
        }
        html += "</ul>\n";
        break;
      }
      case 2:
        html += "<pre id=\"" + bk +
                "\"><code class=\"language-bash\">"
                "sudo systemctl restart \"wiki-worker@" +
                std::to_string(id) +
                "\"\nif [ -f /etc/wiki/.env ]; then\n\techo \"ok\" &gt; /tmp/state\nfi"
                "</code></pre>\n";
        break;
      case 3: {
        html += "<table id=\"" + bk + "\" style=\"width: 100%;\">\n<tbody>\n";
        for (size_t r = 0, n = 2 + rng.below(4); r < n; ++r) {
          html += "<tr>";
          for (int c = 0; c < 3; ++c) {
            html += "<td style=\"width: 33.3%;\">" + std::string(rng.pick(kWords)) + "</td>";
          }
          html += "</tr>\n";
        }
        html += "</tbody>\n</table>\n";
        break;
      }
      case 4:
        html +=
            "<p id=\"" + bk +
            "\"><img "
            "src=\"https://wiki.example.org/uploads/images/gallery/2024-01/scaled-1680-/image-" +
            std::to_string(id) + ".png\" alt=\"Diagram " + std::to_string(id) + "\"></p>\n";
        break;
      default:
        html += "<p id=\"" + bk + "\">";
        for (size_t k = 0, n = 1 + rng.below(4); k < n; ++k) {
          if (k) html += ' ';
          html += sentence(rng);
        }
        html += "</p>\n";
    }
  }
  return html;
}

// `text` as a JSON string literal the way the server writes it: quotes,
// backslashes, "/" and control characters escaped, U+00A0 as \u00a0, every
// other character as it is.
std::string quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 2);
  out += '"';
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '/':
        out += "\\/";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) == 0xA0) {
          out += "\\u00a0";
          ++i;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string timestamp(Rng& rng) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "\"20%02zu-%02zu-%02zuT%02zu:%02zu:%02zu.000000Z\"",
                18 + rng.below(7), 1 + rng.below(12), 1 + rng.below(28), rng.below(24),
                rng.below(60), rng.below(60));
  return buf;
}

// The members of a page record other than "html" and "markdown", in the
// order the server sends them (with members the program does not read).
std::string pageMembers(int64_t id, Rng& rng) {
  std::string name = std::string(rng.pick(kWords)) + " " + std::string(rng.pick(kWords)) + " \"" +
                     std::to_string(id) + "\"";
  std::string slug = "page-" + std::to_string(id);
  int64_t book = 1 + static_cast<int64_t>(rng.below(40));
  std::string s;
  s += "\"id\":" + std::to_string(id);
  s += ",\"book_id\":" + std::to_string(book);
  s += ",\"chapter_id\":" + std::to_string(rng.below(3) ? 1 + rng.below(400) : 0);
  s += ",\"name\":" + quote(name);
  s += ",\"slug\":" + quote(slug);
  s += ",\"priority\":" + std::to_string(rng.below(100));
  s += ",\"draft\":false,\"template\":false";
  s += ",\"created_at\":" + timestamp(rng);
  s += ",\"updated_at\":" + timestamp(rng);
  s += ",\"created_by\":" + std::to_string(1 + rng.below(20));
  s += ",\"updated_by\":" + std::to_string(1 + rng.below(20));
  s += ",\"owned_by\":" + std::to_string(1 + rng.below(20));
  s += ",\"revision_count\":" + std::to_string(1 + rng.below(30));
  s += ",\"editor\":\"wysiwyg\",\"book_slug\":\"book-" + std::to_string(book) + "\"";
  return s;
}

struct Input {
  std::string text;
  simdjson::padded_string padded;  // the same bytes, as simdjson wants them
};

Input makeInput(std::string text) {
  simdjson::padded_string padded(text);
  return Input{std::move(text), std::move(padded)};
}

const Input& pageInput() {
  static const Input input = [] {
    Rng rng;
    std::string html = makeHtml(kPageHtmlBytes, rng);
    std::string body = "{";
    body.append(pageMembers(4711, rng)).append(",\"html\":").append(quote(html));
    body.append(
        ",\"markdown\":\"\",\"tags\":[{\"name\":\"Status\",\"value\":\"Draft\",\"order\":0}]}");
    return makeInput(std::move(body));
  }();
  return input;
}

const Input& listInput() {
  static const Input input = [] {
    Rng rng;
    std::string body = "{\"data\":[";
    for (int k = 0; k < kListRecords; ++k) {
      if (k) body += ',';
      body.append("{").append(pageMembers(k + 1, rng)).append("}");
    }
    body += "],\"total\":" + std::to_string(kListRecords) + "}";
    return makeInput(std::move(body));
  }();
  return input;
}

// ---- The records filled from the other readers' trees ----
//
// A member that is absent or null leaves the field at zero, as in ours; a
// member of the wrong type or a timestamp that does not parse fails the run.

[[noreturn]] void badRecord(const char* reader, std::string_view key) {
  std::fprintf(stderr, "%s: cannot fill the record from %.*s\n", reader,
               static_cast<int>(key.size()), key.data());
  std::exit(1);
}

folvane::Timestamp timestampOf(const char* reader, std::string_view key, std::string_view text) {
  std::optional<folvane::Timestamp> t = folvane::ParseRfc3339(text);
  if (!t) badRecord(reader, key);
  return *t;
}

Page pageFromNlohmann(const nlohmann::json& j) {
  Page p;
  if (j.is_null()) return p;
  for (const auto& [key, v] : j.items()) {
    if (v.is_null()) continue;
    if (key == "id")
      p.Id = v.get<int64_t>();
    else if (key == "book_id")
      p.BookId = v.get<int64_t>();
    else if (key == "chapter_id")
      p.ChapterId = v.get<int64_t>();
    else if (key == "name")
      p.Name = v.get<std::string>();
    else if (key == "slug")
      p.Slug = v.get<std::string>();
    else if (key == "html")
      p.Html = v.get<std::string>();
    else if (key == "priority")
      p.Priority = v.get<int64_t>();
    else if (key == "created_at")
      p.CreatedAt = timestampOf("nlohmann", key, v.get_ref<const std::string&>());
    else if (key == "updated_at")
      p.UpdatedAt = timestampOf("nlohmann", key, v.get_ref<const std::string&>());
    else if (key == "draft")
      p.Draft = v.get<bool>();
    else if (key == "markdown")
      p.Markdown = v.get<std::string>();
    else if (key == "revision_count")
      p.RevisionCount = v.get<int64_t>();
    else if (key == "template")
      p.Template = v.get<bool>();
  }
  return p;
}

// The records of a list answer, by id, as the program keeps them.
folvane::PageMap pagesFromNlohmann(const nlohmann::json& doc) {
  folvane::PageMap out;
  const nlohmann::json& data = doc.at("data");
  if (data.is_null()) return out;
  for (const nlohmann::json& record : data) {
    Page p = pageFromNlohmann(record);
    int64_t id = p.Id;
    out.insert_or_assign(id, std::move(p));
  }
  return out;
}

template <typename T>
T simd(simdjson::simdjson_result<T> r, std::string_view key) {
  T value;
  if (std::move(r).get(value) != simdjson::SUCCESS) badRecord("simdjson", key);
  return value;
}

Page pageFromSimdjson(simdjson::dom::element e) {
  Page p;
  if (e.is_null()) return p;
  for (simdjson::dom::key_value_pair field : simd(e.get_object(), "record")) {
    std::string_view key = field.key;
    simdjson::dom::element v = field.value;
    if (v.is_null()) continue;
    if (key == "id")
      p.Id = simd(v.get_int64(), key);
    else if (key == "book_id")
      p.BookId = simd(v.get_int64(), key);
    else if (key == "chapter_id")
      p.ChapterId = simd(v.get_int64(), key);
    else if (key == "name")
      p.Name = simd(v.get_string(), key);
    else if (key == "slug")
      p.Slug = simd(v.get_string(), key);
    else if (key == "html")
      p.Html = simd(v.get_string(), key);
    else if (key == "priority")
      p.Priority = simd(v.get_int64(), key);
    else if (key == "created_at")
      p.CreatedAt = timestampOf("simdjson", key, simd(v.get_string(), key));
    else if (key == "updated_at")
      p.UpdatedAt = timestampOf("simdjson", key, simd(v.get_string(), key));
    else if (key == "draft")
      p.Draft = simd(v.get_bool(), key);
    else if (key == "markdown")
      p.Markdown = simd(v.get_string(), key);
    else if (key == "revision_count")
      p.RevisionCount = simd(v.get_int64(), key);
    else if (key == "template")
      p.Template = simd(v.get_bool(), key);
  }
  return p;
}

folvane::PageMap pagesFromSimdjson(simdjson::dom::element doc) {
  folvane::PageMap out;
  simdjson::dom::element data = simd(doc["data"], "data");
  if (data.is_null()) return out;
  for (simdjson::dom::element record : simd(data.get_array(), "data")) {
    Page p = pageFromSimdjson(record);
    int64_t id = p.Id;
    out.insert_or_assign(id, std::move(p));
  }
  return out;
}

bool samePage(const Page& a, const Page& b) {
  return a.Id == b.Id && a.BookId == b.BookId && a.ChapterId == b.ChapterId && a.Name == b.Name &&
         a.Slug == b.Slug && a.Html == b.Html && a.Priority == b.Priority &&
         a.CreatedAt == b.CreatedAt && a.UpdatedAt == b.UpdatedAt && a.Draft == b.Draft &&
         a.Markdown == b.Markdown && a.RevisionCount == b.RevisionCount && a.Template == b.Template;
}

bool samePages(const folvane::PageMap& a, const folvane::PageMap& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
           return x.first == y.first && samePage(x.second, y.second);
         });
}

// Decodes with every reader once and checks that they fill the same records,
// so that no figure comes from a reader that did less than the others.
void crossCheck() {
  {
    const Input& in = pageInput();
    Page ours;
    if (std::string err = folvane::decodePage(in.text, ours); !err.empty()) {
      std::fprintf(stderr, "page: our reader: %s\n", err.c_str());
      std::exit(1);
    }
    simdjson::dom::parser parser;
    Page nl = pageFromNlohmann(nlohmann::json::parse(in.text));
    Page sj = pageFromSimdjson(parser.parse(in.padded).value());
    if (!samePage(ours, nl) || !samePage(ours, sj) || ours.Html.size() < kPageHtmlBytes) {
      std::fprintf(stderr, "page: the readers disagree on the records\n");
      std::exit(1);
    }
  }
  {
    const Input& in = listInput();
    ListResponse envelope;
    folvane::PageMap ours;
    int64_t count = 0;
    if (std::string err = folvane::decodeListResponse(in.text, envelope);
        !err.empty() || !(err = folvane::decodeRecords(envelope.Data.Text, ours, count)).empty()) {
      std::fprintf(stderr, "list: our reader: %s\n", err.c_str());
      std::exit(1);
    }
    simdjson::dom::parser parser;
    folvane::PageMap nl = pagesFromNlohmann(nlohmann::json::parse(in.text));
    folvane::PageMap sj = pagesFromSimdjson(parser.parse(in.padded).value());
    if (ours.size() != static_cast<size_t>(kListRecords) || !samePages(ours, nl) ||
        !samePages(ours, sj)) {
      std::fprintf(stderr, "list: the readers disagree on the records\n");
      std::exit(1);
    }
  }
}

void setBytes(benchmark::State& state, const Input& in) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(in.text.size()));
  state.counters["input_bytes"] = static_cast<double>(in.text.size());
}

// ---- page ----

void BM_Page_Folvane(benchmark::State& state) {
  const Input& in = pageInput();
  for (auto _ : state) {
    Page page;
    std::string err = folvane::decodePage(in.text, page);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(page.Html.data());
  }
  setBytes(state, in);
}

void BM_Page_Nlohmann(benchmark::State& state) {
  const Input& in = pageInput();
  for (auto _ : state) {
    Page page = pageFromNlohmann(nlohmann::json::parse(in.text));
    benchmark::DoNotOptimize(page.Html.data());
  }
  setBytes(state, in);
}

void BM_Page_Simdjson(benchmark::State& state) {
  const Input& in = pageInput();
  simdjson::dom::parser parser;  // reused, as simdjson is meant to be used
  for (auto _ : state) {
    Page page = pageFromSimdjson(parser.parse(in.padded).value());
    benchmark::DoNotOptimize(page.Html.data());
  }
  setBytes(state, in);
}

// The two passes of our reader on their own, to see where the time goes.
void BM_Page_FolvaneSyntaxOnly(benchmark::State& state) {
  const Input& in = pageInput();
  for (auto _ : state) {
    std::string err = folvane::json::CheckSyntax(in.text);
    benchmark::DoNotOptimize(err);
  }
  setBytes(state, in);
}

// ---- list ----

void BM_List_Folvane(benchmark::State& state) {
  const Input& in = listInput();
  for (auto _ : state) {
    ListResponse envelope;
    folvane::PageMap pages;
    int64_t count = 0;
    std::string err = folvane::decodeListResponse(in.text, envelope);
    if (err.empty()) err = folvane::decodeRecords(envelope.Data.Text, pages, count);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(pages.size());
  }
  setBytes(state, in);
}

void BM_List_Nlohmann(benchmark::State& state) {
  const Input& in = listInput();
  for (auto _ : state) {
    folvane::PageMap pages = pagesFromNlohmann(nlohmann::json::parse(in.text));
    benchmark::DoNotOptimize(pages.size());
  }
  setBytes(state, in);
}

void BM_List_Simdjson(benchmark::State& state) {
  const Input& in = listInput();
  simdjson::dom::parser parser;
  for (auto _ : state) {
    folvane::PageMap pages = pagesFromSimdjson(parser.parse(in.padded).value());
    benchmark::DoNotOptimize(pages.size());
  }
  setBytes(state, in);
}

void BM_List_FolvaneSyntaxOnly(benchmark::State& state) {
  const Input& in = listInput();
  for (auto _ : state) {
    std::string err = folvane::json::CheckSyntax(in.text);
    benchmark::DoNotOptimize(err);
  }
  setBytes(state, in);
}

BENCHMARK(BM_Page_Folvane)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Page_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Page_Simdjson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Page_FolvaneSyntaxOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List_Folvane)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List_Simdjson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List_FolvaneSyntaxOnly)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Build the inputs before any timing starts.
  for (const auto& [name, in] : {std::pair{"page", &pageInput()}, {"list", &listInput()}}) {
    size_t escapes = 0, high = 0;
    for (char c : in->text) {
      escapes += c == '\\';
      high += static_cast<unsigned char>(c) >= 0x80;
    }
    std::fprintf(stderr, "%s answer: %zu bytes, %.1f escapes and %.0f non-ASCII bytes per KB\n",
                 name, in->text.size(), 1000.0 * escapes / in->text.size(),
                 1000.0 * high / in->text.size());
  }
  crossCheck();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
