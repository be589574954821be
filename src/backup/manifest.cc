#include "backup/manifest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "file-io.h"
#include "gzip.h"
#include "json.h"
#include "quote.h"

namespace folvane::backup {
namespace {

// The text's layout, line by line:
//   folvane-backup manifest 1
//   kind full                      (or "incremental")
//   nights-since-full 0
//   {"id":12,"book_id":3,...}      one JSON object per page file, by id
//   end 1                          the number of entries, so that a manifest
//                                  cut at a line's end is refused too
// Paths are JSON strings, so any byte a path may hold (everything but NUL;
// "/" only between parts) is written unambiguously. An entry's "fetched_ns"
// is missing from the manifests of earlier versions, which are read too.
//
// A manifest built on another says only what differs from that one, since
// from one night to the next most entries do not change; its lines, by id:
//   folvane-backup manifest 2
//   kind incremental
//   nights-since-full 3
//   base 2026-12-20T031500Z        whose manifest it is built on: a whole one,
//                                  kept in the folder .manifests beside the
//                                  snapshots for as long as one is built on it
//   {"id":12,...}                  an entry the base has not, or not so
//   = 13 1766286900123456789       the base's entry, fetched again then (its
//                                  "fetched_ns"; the rest as the base has it)
//   - 14                           the base's entry, not in this snapshot
//   end 4999 of 5000 3f5a...       the entries read through the base, and the
//                                  base's count and digest (EntryDigest), so
//                                  that a base changed since is refused
// Every other entry is the base's. The base is a hard link to the whole
// manifest of a snapshot, so it outlives that snapshot's removal, and it is
// itself never built on another: no chain of them to follow or to mend.
constexpr std::string_view kFirstLine = "folvane-backup manifest 1";
constexpr std::string_view kDeltaFirstLine = "folvane-backup manifest 2";

// A whole manifest's text is deflated in pieces of this size, on up to this
// many threads at once: the whole manifest of 50,000 pages (15 MB of text)
// took a night 0.2 s on one, after its last page. Pieces of 512 KiB keep
// what the threads hold below 4 MB and make the file larger by a few bytes
// each. (On four, the manifest of an incremental night of 200,000 pages,
// built on its base, raised the night's peak by 1.2 MB.)
constexpr size_t kDeflatePiece = size_t{512} << 10;
constexpr size_t kDeflateThreads = 4;

// Where the bases are kept, in the snapshots' folder.
constexpr std::string_view kBasesFolder = ".manifests";

// Built on one that has drifted this far from its base (its size against
// the base's), a manifest is written whole instead, and becomes the next
// nights' base.
constexpr double kMaxDeltaShare = 0.25;

// A manifest of 50,000 pages is about 12 MB; this only stops a reader from
// taking in whatever huge file is put in a manifest's place.
constexpr size_t kMaxManifestBytes = 512u << 20;

// No entry the writer gives is longer: a path below PATH_MAX bytes, each
// byte at most six in JSON ("\u0001"), beside numbers, a hash and a
// timestamp in its one form. A longer line is refused as soon as it is, so
// that a damaged manifest costs no more memory than a line.
constexpr size_t kMaxLineBytes = 6 * PATH_MAX + 1024;

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Each byte's value as a lower-case hex digit, or -1: a manifest of a large
// wiki holds 64 of them on every line.
constexpr std::array<int8_t, 256> kHexValues = [] {
  std::array<int8_t, 256> values{};
  values.fill(-1);
  for (int c = '0'; c <= '9'; ++c) values[c] = static_cast<int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) values[c] = static_cast<int8_t>(c - 'a' + 10);
  return values;
}();

int hexValue(char c) { return kHexValues[static_cast<unsigned char>(c)]; }

// Why `path` cannot name a file below a snapshot's folder, or "".
std::string pathFault(std::string_view path) {
  if (path.empty()) return "an empty path";
  // No file of a snapshot has a longer path: the export refuses to write one.
  if (path.size() >= PATH_MAX) return "a path of PATH_MAX bytes or more";
  if (path.find('\0') != std::string_view::npos) return "a path holding a NUL byte";
  if (path.front() == '/') return "an absolute path";
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash - start);
    if (part.empty()) return "a path with an empty part";
    if (part == "." || part == "..") return "a path with a \"" + std::string(part) + "\" part";
    if (slash == std::string_view::npos) return "";
    start = slash + 1;
  }
}

// Appends `v` in std::to_string's form.
void appendWhole(std::string& out, int64_t v) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
}

// `withFetched` false: the line of an entry written before the fetch time
// was recorded.
std::string entryLine(const ManifestEntry& e, bool withFetched = true) {
  // Appended in place: a night formats one for every page of a large wiki.
  std::string line;
  line.reserve(200 + e.Path.size());
  line += "{\"id\":";
  appendWhole(line, e.Id);
  line += ",\"book_id\":";
  appendWhole(line, e.BookId);
  line += ",\"chapter_id\":";
  appendWhole(line, e.ChapterId);
  line += ",\"path\":";
  line += json::EncodeString(e.Path);
  line += ",\"updated_at\":";
  line += json::EncodeString(e.UpdatedAt.Text());
  line += ",\"revision_count\":";
  appendWhole(line, e.RevisionCount);
  line += ",\"size\":";
  appendWhole(line, e.Size);
  line += ",\"mtime_ns\":";
  appendWhole(line, e.MtimeNs);
  if (withFetched) {
    line += ",\"fetched_ns\":";
    appendWhole(line, e.FetchedNs);
  }
  line += ",\"sha256\":\"";
  line += e.Sha256.Hex();
  line += "\"}\n";
  return line;
}

// Takes `literal` from the front of `text`.
bool take(std::string_view& text, std::string_view literal) {
  if (!text.starts_with(literal)) return false;
  text.remove_prefix(literal.size());
  return true;
}

// Takes a whole number in std::to_string's one form from the front of
// `text`: no "+", no leading zero, no "-0", within int64_t.
bool takeWhole(std::string_view& text, int64_t& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc()) return false;
  const auto n = static_cast<size_t>(ptr - text.data());
  const bool negative = text.front() == '-';
  std::string_view magnitude = text.substr(negative ? 1 : 0, n - (negative ? 1 : 0));
  // from_chars takes leading zeros, which std::to_string never gives.
  if (magnitude.front() == '0' && (magnitude.size() > 1 || negative)) return false;
  text.remove_prefix(n);
  return true;
}

// Takes a JSON string of printable ASCII with no escape, which the JSON
// reader would decode to its very bytes and json::EncodeString give back:
// any other (an escape, a control character, UTF-8, which the JSON reader
// checks and may replace) is left to the JSON reader.
bool takePlainString(std::string_view& text, std::string& out) {
  if (text.empty() || text.front() != '"') return false;
  size_t i = 1;
  for (; i < text.size() && text[i] != '"'; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\' || c < 0x20 || c >= 0x7f) return false;
  }
  if (i == text.size()) return false;
  out.assign(text.substr(1, i - 1));
  text.remove_prefix(i + 1);
  return true;
}

// Reads an entry's line in the writer's own form whose strings are plain
// ASCII, without the JSON reader, as a manifest of a large wiki holds nearly
// every line: true when `line` is one, with `e` as parseEntry would
// fill it. Any other line (an escape in a path, or a line parseEntry
// refuses) gives false, and is left to parseEntry.
bool readPlainEntry(std::string_view line, ManifestEntry& e) {
  std::string updatedAt;
  bool withFetched = false;
  if (!(take(line, "{\"id\":") && takeWhole(line, e.Id) && take(line, ",\"book_id\":") &&
        takeWhole(line, e.BookId) && take(line, ",\"chapter_id\":") &&
        takeWhole(line, e.ChapterId) && take(line, ",\"path\":") && takePlainString(line, e.Path) &&
        take(line, ",\"updated_at\":") && takePlainString(line, updatedAt) &&
        take(line, ",\"revision_count\":") && takeWhole(line, e.RevisionCount) &&
        take(line, ",\"size\":") && takeWhole(line, e.Size) && take(line, ",\"mtime_ns\":") &&
        takeWhole(line, e.MtimeNs))) {
    return false;
  }
  if (take(line, ",\"fetched_ns\":")) {
    // The least number is what the JSON reader takes for a fetch time absent:
    // left to it, which refuses the line.
    if (!takeWhole(line, e.FetchedNs) || e.FetchedNs == INT64_MIN) return false;
    withFetched = true;
  }
  if (!take(line, ",\"sha256\":\"") || line.size() != 64 + 2 || !line.ends_with("\"}") ||
      !Sha256Digest::FromHex(line.substr(0, 64), e.Sha256)) {
    return false;
  }
  if (e.Size < 0 || !pathFault(e.Path).empty()) return false;
  // The file was written when its page was fetched.
  if (!withFetched) e.FetchedNs = e.MtimeNs;
  e.UpdatedAt = updatedAt;
  return true;
}

// Reads one entry's line. The ids and the revision count are the server's
// and may be any whole number, negative too; a member that is absent or null
// shows in the comparison with the writer's own form at the end.
std::string parseEntry(std::string_view line, ManifestEntry& e) {
  if (readPlainEntry(line, e)) return "";
  e = ManifestEntry{};
  e.Size = -1;
  // Left so by a line without it, as every earlier version wrote.
  constexpr int64_t kNoFetchTime = INT64_MIN;
  e.FetchedNs = kNoFetchTime;
  std::string sha256;
  std::string updatedAt;
  const json::Field fields[] = {
      {"id", &e.Id},       {"book_id", &e.BookId},     {"chapter_id", &e.ChapterId},
      {"path", &e.Path},   {"updated_at", &updatedAt}, {"revision_count", &e.RevisionCount},
      {"size", &e.Size},   {"mtime_ns", &e.MtimeNs},   {"fetched_ns", &e.FetchedNs},
      {"sha256", &sha256},
  };
  if (std::string err = json::CheckSyntax(line); !err.empty()) return err;
  if (line.empty() || line.front() != '{') return "not a JSON object";
  if (std::string err = json::DecodeObject(line, "entry", fields); !err.empty()) return err;
  if (e.Size < 0) return "a missing or negative size";
  if (std::string fault = pathFault(e.Path); !fault.empty()) return fault;
  e.UpdatedAt = updatedAt;
  const bool withFetched = e.FetchedNs != kNoFetchTime;
  // The file was written when its page was fetched.
  if (!withFetched) e.FetchedNs = e.MtimeNs;
  if (!Sha256Digest::FromHex(sha256, e.Sha256))
    return "a sha256 that is not 64 lower-case hex digits";
  // Only the writer's own form: no key twice, none unknown, no other
  // spelling of a number or a string, so that what was read is all there is.
  if (entryLine(e, withFetched) != std::string(line) + "\n") {
    return "an entry not in the form the manifest's writer gives";
  }
  return "";
}

// A whole number from 0 to INT_MAX, nothing else.
bool parseCount(std::string_view text, int64_t& out) {
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text.front() == '0')) return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return out <= INT_MAX;
}

// A whole number of int64_t in std::to_string's one form, nothing else.
bool parseWhole(std::string_view text, int64_t& out) {
  bool negative = !text.empty() && text.front() == '-';
  std::string_view digits = negative ? text.substr(1) : text;
  if (digits.empty() || digits.size() > 19) return false;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > static_cast<uint64_t>(INT64_MAX) + (negative ? 1 : 0)) return false;
  out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return std::to_string(out) == text;
}

// A snapshot's name as a base line gives it: one name in the same folder,
// never a hidden one (an unfinished or half-removed folder's).
bool baseNameFits(std::string_view name) {
  if (name.empty() || name.size() > 200 || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return c > ' ' && c < 0x7f && c != '/'; });
}

// What a line of a manifest's entries says.
enum class Op { None, Entry, Fetched, Removed };

// Reads a manifest one line at a time (each without its "\n"), handing over
// each entry as its line is read, so that no reader needs to hold the text
// or the entries whole. Every fault names its line.
class LineReader {
 public:
  // Takes the next line: an entry's line fills `entry` and sets `op` to
  // Entry; in a manifest built on another, "=" and "-" lines set Fetched
  // (the entry's Id and FetchedNs) and Removed (its Id).
  // Returns "" or the message of the manifest's fault.
  std::string line(std::string_view text, ManifestEntry& entry, Op& op);
  // The text ended; `partial` when a last line without its "\n" was left.
  std::string end(bool partial);
  bool inEntries() const { return expect_ == Expect::Entry; }
  const std::string& kind() const { return kind_; }
  int nightsSinceFull() const { return nights_; }
  // Of a manifest built on another: the base's name, and what the "end"
  // line gives (the entries, and the base's count and digest).
  const std::string& base() const { return base_; }
  int64_t endCount() const { return endCount_; }
  int64_t baseCount() const { return baseCount_; }
  const Sha256Digest& baseDigest() const { return baseDigest_; }

 private:
  std::string at() const { return "line " + std::to_string(lineNo_) + ": "; }
  std::string header(std::string_view text);
  std::string entryOrEnd(std::string_view text, ManifestEntry& entry, Op& op);
  std::string deltaEnd(std::string_view text);
  std::string change(std::string_view text, ManifestEntry& entry, Op& op);

  enum class Expect { FirstLine, Kind, Nights, Base, Entry, Nothing };
  Expect expect_ = Expect::FirstLine;
  size_t lineNo_ = 0;
  bool delta_ = false;
  std::string kind_;
  int nights_ = 0;
  std::string base_;
  int64_t entries_ = 0;  // lines of entries, "=" and "-" too
  int64_t lastId_ = 0;   // with entries_
  int64_t endCount_ = 0;
  int64_t baseCount_ = 0;
  Sha256Digest baseDigest_;
};

std::string LineReader::line(std::string_view text, ManifestEntry& entry, Op& op) {
  ++lineNo_;
  op = Op::None;
  if (expect_ == Expect::Nothing) return at() + "text after the end";
  if (text.size() > kMaxLineBytes) return at() + "longer than any line the writer gives";
  if (expect_ == Expect::Entry) return entryOrEnd(text, entry, op);
  return header(text);
}

std::string LineReader::header(std::string_view text) {
  constexpr std::string_view kNights = "nights-since-full ";
  int64_t nights = 0;
  switch (expect_) {
    case Expect::FirstLine:
      if (text != kFirstLine && text != kDeltaFirstLine) {
        return at() + "not \"" + std::string(kFirstLine) + "\"";
      }
      delta_ = text == kDeltaFirstLine;
      expect_ = Expect::Kind;
      return "";
    case Expect::Kind:
      if (text != "kind full" && text != "kind incremental") {
        return at() + "not \"kind full\" or \"kind incremental\"";
      }
      kind_ = std::string(text.substr(5));
      expect_ = Expect::Nights;
      return "";
    case Expect::Nights:
      if (text.substr(0, kNights.size()) != kNights ||
          !parseCount(text.substr(kNights.size()), nights)) {
        return at() + "not \"nights-since-full N\"";
      }
      nights_ = static_cast<int>(nights);
      expect_ = delta_ ? Expect::Base : Expect::Entry;
      return "";
    case Expect::Base:
      if (text.substr(0, 5) != "base " || !baseNameFits(text.substr(5))) {
        return at() + "not \"base NAME\" with a snapshot's name";
      }
      base_ = std::string(text.substr(5));
      expect_ = Expect::Entry;
      return "";
    default:
      return "";
  }
}

std::string LineReader::entryOrEnd(std::string_view text, ManifestEntry& entry, Op& op) {
  if (text.substr(0, 4) == "end ") {
    if (delta_) return deltaEnd(text.substr(4));
    int64_t count = 0;
    if (!parseCount(text.substr(4), count) || count != entries_) {
      return at() + "the \"end\" line does not give the number of entries, " +
             std::to_string(entries_);
    }
    endCount_ = count;
    expect_ = Expect::Nothing;
    return "";
  }
  if (delta_ && !text.empty() && text.front() != '{') {
    if (std::string err = change(text, entry, op); !err.empty()) return at() + err;
  } else {
    if (std::string err = parseEntry(text, entry); !err.empty()) return at() + err;
    op = Op::Entry;
  }
  if (entries_ > 0 && entry.Id <= lastId_) {
    op = Op::None;
    return at() + "page " + std::to_string(entry.Id) + " is out of order or repeated";
  }
  ++entries_;
  lastId_ = entry.Id;
  return "";
}

// "= ID FETCHED_NS" or "- ID".
std::string LineReader::change(std::string_view text, ManifestEntry& entry, Op& op) {
  entry = ManifestEntry{};
  if (text.substr(0, 2) == "- " && parseWhole(text.substr(2), entry.Id)) {
    op = Op::Removed;
    return "";
  }
  size_t space = text.find(' ', 2);
  if (text.substr(0, 2) == "= " && space != std::string_view::npos &&
      parseWhole(text.substr(2, space - 2), entry.Id) &&
      parseWhole(text.substr(space + 1), entry.FetchedNs)) {
    op = Op::Fetched;
    return "";
  }
  return "not an entry, \"= ID FETCHED_NS\" or \"- ID\"";
}

// "N of BASE_COUNT DIGEST".
std::string LineReader::deltaEnd(std::string_view text) {
  size_t of = text.find(" of ");
  size_t space = of == std::string_view::npos ? of : text.find(' ', of + 4);
  if (space == std::string_view::npos || !parseCount(text.substr(0, of), endCount_) ||
      !parseCount(text.substr(of + 4, space - of - 4), baseCount_) ||
      !Sha256Digest::FromHex(text.substr(space + 1), baseDigest_)) {
    return at() + "not \"end N of COUNT DIGEST\"";
  }
  expect_ = Expect::Nothing;
  return "";
}

std::string LineReader::end(bool partial) {
  ++lineNo_;  // the line that is missing, or cut short
  switch (expect_) {
    case Expect::Nothing:
      return partial ? at() + "text after the end" : "";
    case Expect::Entry:
      return at() + "the manifest ends without its \"end\" line";
    default:
      return header("\n");  // no header line holds a newline: its message
  }
}

std::string repeatedPathText(std::string_view path) {
  return "the path " + Quote(path) + " is given to two pages";
}

// A path repeated anywhere in the manifest, or "": two pages cannot be one file.
std::string repeatedPath(const Manifest& manifest) {
  std::set<std::string_view> paths;
  for (const ManifestEntry& e : manifest.Entries) {
    if (!paths.insert(e.Path).second) return e.Path;
  }
  return "";
}

}  // namespace

std::string ManifestEntryLine(const ManifestEntry& entry) { return entryLine(entry); }

std::string ParseManifestEntry(std::string_view line, ManifestEntry& out) {
  return parseEntry(line, out);
}

RecordTime::RecordTime(std::string_view text) {
  if (std::optional<Timestamp> t = ParseRfc3339(text); t && FormatRfc3339(*t) == text) {
    time_ = *t;
  } else if (!text.empty()) {
    text_ = std::make_unique<std::string>(text);
  }
}

RecordTime::RecordTime(const RecordTime& other)
    : time_(other.time_),
      text_(other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr) {}

RecordTime& RecordTime::operator=(const RecordTime& other) {
  if (this != &other) *this = RecordTime(other);
  return *this;
}

std::string RecordTime::Text() const {
  if (formatted()) return FormatRfc3339(time_);
  return text_ ? *text_ : std::string();
}

bool RecordTime::operator==(const RecordTime& other) const {
  // Two instants alike have one text, which need not be made to compare them.
  if (formatted() && other.formatted() && time_ == other.time_) return true;
  return Text() == other.Text();
}

std::optional<Timestamp> RecordTime::Instant() const {
  if (formatted()) return time_;
  return ParseRfc3339(text_ ? std::string_view(*text_) : std::string_view());
}

namespace {

// The blocks of a PathTable's names: no name is longer than a path.
constexpr uint64_t kNameBlock = 1u << 20;

}  // namespace

PathTable::PathTable() { folderIndex(""); }

uint32_t PathTable::folderIndex(std::string_view folder) {
  auto [it, added] =
      folderIndex_.try_emplace(std::string(folder), static_cast<uint32_t>(folders_.size()));
  if (added) folders_.emplace_back(folder);
  return it->second;
}

PathTable::Ref PathTable::Add(std::string_view path, std::string_view folder) {
  std::string_view name = folder.empty() ? path : path.substr(folder.size() + 1);
  // A name (below PATH_MAX) never spans two blocks; it follows its length.
  const size_t size = std::min<size_t>(name.size(), UINT16_MAX);
  // A name that ends a block exactly leaves `used_` at the next block's start,
  // which is not there yet: room is counted against the blocks held.
  const uint64_t held = blocks_.size() * kNameBlock;
  if (used_ + 2 + size > held) {
    used_ = held;
    blocks_.push_back(std::make_unique<char[]>(kNameBlock));
  }
  char* at = blocks_[used_ / kNameBlock].get() + used_ % kNameBlock;
  at[0] = static_cast<char>(size & 0xff);
  at[1] = static_cast<char>(size >> 8);
  std::copy(name.begin(), name.begin() + static_cast<ptrdiff_t>(size), at + 2);
  Ref ref{folderIndex(folder), static_cast<uint32_t>(used_)};
  used_ += 2 + size;
  return ref;
}

PathTable::Ref PathTable::WithFolder(Ref ref, std::string_view folder) {
  ref.Folder = folderIndex(folder);
  return ref;
}

std::string_view PathTable::Name(Ref ref) const {
  if (blocks_.empty()) return {};
  const char* at = blocks_[ref.NameAt / kNameBlock].get() + ref.NameAt % kNameBlock;
  const size_t size = static_cast<unsigned char>(at[0]) |
                      static_cast<size_t>(static_cast<unsigned char>(at[1])) << 8;
  return {at + 2, size};
}

std::string PathTable::Path(Ref ref) const {
  std::string_view folder = Folder(ref);
  std::string_view name = Name(ref);
  std::string path;
  path.reserve(folder.size() + 1 + name.size());
  if (!folder.empty()) path.append(folder).append("/");
  return path.append(name);
}

EntryRecord EntryRecord::Of(const ManifestEntry& e, PathTable& paths, std::string_view folder) {
  return {e.Id,        e.BookId,  e.ChapterId, e.RevisionCount,
          e.Size,      e.MtimeNs, e.FetchedNs, paths.Add(e.Path, folder),
          e.UpdatedAt, e.Sha256};
}

ManifestEntry EntryRecord::Entry(const PathTable& paths) const {
  ManifestEntry e;
  e.Id = Id;
  e.BookId = BookId;
  e.ChapterId = ChapterId;
  e.Path = paths.Path(Path);
  e.UpdatedAt = UpdatedAt;
  e.RevisionCount = RevisionCount;
  e.Size = Size;
  e.MtimeNs = MtimeNs;
  e.FetchedNs = FetchedNs;
  e.Sha256 = Sha256;
  return e;
}

std::string Sha256Digest::Hex() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * Bytes.size());
  for (unsigned char b : Bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

bool Sha256Digest::FromHex(std::string_view hex, Sha256Digest& out) {
  if (hex.size() != 2 * out.Bytes.size()) return false;
  Sha256Digest d;
  int bad = 0;  // any digit's -1, looked at once at the end
  for (size_t i = 0; i < d.Bytes.size(); ++i) {
    int hi = hexValue(hex[2 * i]);
    int lo = hexValue(hex[2 * i + 1]);
    bad |= hi | lo;
    d.Bytes[i] =
        static_cast<unsigned char>(static_cast<unsigned>(hi) << 4 | static_cast<unsigned>(lo));
  }
  if (bad < 0) return false;
  out = d;
  return true;
}

Sha256Digest Sha256Of(std::string_view data) {
  Sha256Digest out;
  EVP_Digest(data.data(), data.size(), out.Bytes.data(), nullptr, EVP_sha256(), nullptr);
  return out;
}

std::string Sha256Hex(std::string_view data) { return Sha256Of(data).Hex(); }

int HashFile(int fd, int64_t& size, Sha256Digest& sha256) {
  DigestContext ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return ENOMEM;
  size = 0;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n));
    size += n;
  }
  EVP_DigestFinal_ex(ctx.get(), sha256.Bytes.data(), nullptr);
  return 0;
}

std::string ManifestText(const Manifest& manifest) {
  std::string text;
  text.reserve(96 + manifest.Entries.size() * 240);
  text.append(kFirstLine).append("\n");
  text.append("kind ").append(manifest.Kind).append("\n");
  text.append("nights-since-full ").append(std::to_string(manifest.NightsSinceFull)).append("\n");
  for (const ManifestEntry& e : manifest.Entries) text += entryLine(e);
  text.append("end ").append(std::to_string(manifest.Entries.size())).append("\n");
  return text;
}

std::string ParseManifest(std::string_view text, Manifest& out) {
  out = Manifest{};
  LineReader reader;
  Manifest read;
  ManifestEntry entry;
  Op op = Op::None;
  auto take = [&](std::string_view line) {
    std::string err = reader.line(line, entry, op);
    if (op == Op::Entry) read.Entries.push_back(std::move(entry));
    // Its entries are only the base's and what differs: read from its file.
    if (err.empty() && !reader.base().empty()) {
      err = "line 4: built on the manifest of " + Quote(reader.base()) + ", read from its folder";
    }
    return err;
  };
  for (size_t nl; (nl = text.find('\n')) != std::string_view::npos; text.remove_prefix(nl + 1)) {
    if (std::string err = take(text.substr(0, nl)); !err.empty()) return err;
  }
  // Refused for its length, as a file's reader does before reaching its end.
  if (text.size() > kMaxLineBytes) return take(text);
  if (std::string err = reader.end(!text.empty()); !err.empty()) return err;
  if (std::string path = repeatedPath(read); !path.empty()) return repeatedPathText(path);
  read.Kind = reader.kind();
  read.NightsSinceFull = reader.nightsSinceFull();
  out = std::move(read);
  return "";
}

namespace {

// Compresses what it is given into one gzip member, a batch at a time,
// handing the compressed bytes to `out` (which returns 0 or an errno).
class GzipWriter {
 public:
  explicit GzipWriter(std::function<int(std::string_view)> out) : out_(std::move(out)) {
    ok_ = deflateInit2(&zs_, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;
  ~GzipWriter() {
    if (ok_) deflateEnd(&zs_);
  }

  // Returns 0 or an errno.
  int write(std::string_view text, bool last) {
    if (!ok_) return ENOMEM;
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs_.avail_in = static_cast<uInt>(text.size());
    char out[1 << 16];
    for (;;) {
      zs_.next_out = reinterpret_cast<Bytef*>(out);
      zs_.avail_out = sizeof out;
      int z = deflate(&zs_, last ? Z_FINISH : Z_NO_FLUSH);
      if (z == Z_STREAM_ERROR) return EIO;
      if (int err = out_(std::string_view(out, sizeof out - zs_.avail_out)); err != 0) return err;
      if (last ? z == Z_STREAM_END : zs_.avail_in == 0 && zs_.avail_out != 0) return 0;
    }
  }

 private:
  std::function<int(std::string_view)> out_;
  z_stream zs_{};
  bool ok_ = false;
};

}  // namespace

std::string Gzipped(std::string_view text) {
  std::string out;
  GzipWriter gz([&out](std::string_view bytes) {
    out.append(bytes);
    return 0;
  });
  if (gz.write(text, true) != 0) return "";
  return out;
}

std::string ReplaceDurably(const std::string& path, const std::function<int(int)>& write) {
  if (int err = ReplaceFileWith(path, 0644, write); err != 0) {
    return FailureText("write", path, err);
  }
  size_t slash = path.rfind('/');
  if (int err = SyncDir(slash == std::string::npos ? "." : path.substr(0, slash + 1)); err != 0) {
    return FailureText("fsync", path.substr(0, slash + 1), err);
  }
  return "";
}

namespace {

using Inflater = std::unique_ptr<z_stream, void (*)(z_stream*)>;

Inflater newInflater() {
  Inflater zs(new z_stream{}, [](z_stream* z) {
    inflateEnd(z);
    delete z;
  });
  if (inflateInit2(zs.get(), 16 + MAX_WBITS) != Z_OK) zs.reset();
  return zs;
}

}  // namespace

// The lines of a file read in blocks, inflated when it is compressed, handed
// over one at a time as they are asked for.
class LineSource {
 public:
  LineSource() : zs_(nullptr, [](z_stream*) {}) {}
  LineSource(const LineSource&) = delete;
  LineSource& operator=(const LineSource&) = delete;
  ~LineSource() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Opens the file at `path` (never through a link). A missing file gives
  // "" with `found` false.
  std::string open(const std::string& path, std::string_view what, size_t limit, bool& found) {
    path_ = path;
    what_ = std::string(what);
    limit_ = limit;
    found = false;
    if (int err = OpenRegularFile(path, fd_); err != 0) {
      fd_ = -1;
      if (err == ENOENT) return "";
      return FailureText("open", path, err);
    }
    found = true;
    return "";
  }

  // The next whole line, without its "\n", valid until the next call; false
  // at the text's end or at a fault (fault() says which). A line past
  // kMaxLineBytes is handed over before its end is read, for its reader to
  // refuse.
  bool next(std::string_view& line) {
    for (;;) {
      if (size_t nl = text_.find('\n', at_); nl != std::string_view::npos) {
        std::string_view whole = text_.substr(at_, nl - at_);
        at_ = nl + 1;
        if (pending_.empty()) {
          line = whole;
        } else {
          line_ = std::move(pending_.append(whole));
          pending_.clear();
          line = line_;
        }
        return true;
      }
      pending_.append(text_.substr(at_));
      text_ = {};
      at_ = 0;
      if (pending_.size() > kMaxLineBytes) {
        line_ = std::move(pending_);
        pending_.clear();
        line = line_;
        return true;
      }
      if (!refill()) return false;
    }
  }

  // Ends the reading with the reader's own fault in the text.
  void refuse(std::string why) { why_ = std::move(why); }

  // A last line without its "\n", once next gave false.
  const std::string& rest() const { return pending_; }

  // "" or the message: the failed step's, or what was read, the path and the
  // fault.
  std::string fault() const {
    if (err_ != 0) return FailureText("read", path_, err_);
    if (!why_.empty()) return what_ + " " + Quote(path_) + ", " + why_;
    return "";
  }

 private:
  // Puts the next piece of text in text_; false at the end or at a fault.
  bool refill() {
    while (err_ == 0 && why_.empty()) {
      if (zs_ && zs_->avail_in > 0) {
        zs_->next_out = reinterpret_cast<Bytef*>(out_);
        zs_->avail_out = sizeof out_;
        int z = last_ = inflate(zs_.get(), Z_NO_FLUSH);
        if (z != Z_OK && z != Z_STREAM_END && z != Z_BUF_ERROR) {
          why_ = "its compressed text is damaged";
          return false;
        }
        if (z == Z_STREAM_END && zs_->avail_in > 0) inflateReset(zs_.get());  // another member
        // Z_BUF_ERROR with room left: this block is used up.
        if (z == Z_BUF_ERROR && zs_->avail_out != 0) zs_->avail_in = 0;
        if (take(std::string_view(out_, sizeof out_ - zs_->avail_out))) return true;
        continue;
      }
      if (fd_ < 0) return false;
      ssize_t n = ::read(fd_, in_, sizeof in_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err_ = errno;
      if (n <= 0) {
        ::close(fd_);
        fd_ = -1;
        // A compressed text cut short is damaged, whatever its lines say.
        if (err_ == 0 && zs_ && last_ != Z_STREAM_END) why_ = "its compressed text ends early";
        return false;
      }
      // A text written compressed (gzip, as manifests are) is read inflated;
      // one written plain (an older manifest, a journal) as it is.
      if (first_ && n >= 2 && static_cast<unsigned char>(in_[0]) == 0x1f &&
          static_cast<unsigned char>(in_[1]) == 0x8b) {
        zs_ = newInflater();
        if (!zs_) err_ = ENOMEM;
      }
      first_ = false;
      if (err_ != 0) return false;
      if (!zs_) {
        if (take(std::string_view(in_, static_cast<size_t>(n)))) return true;
        continue;
      }
      zs_->next_in = reinterpret_cast<Bytef*>(in_);
      zs_->avail_in = static_cast<uInt>(n);
    }
    return false;
  }

  // Takes `text` as the next piece unless the text grows past the limit.
  bool take(std::string_view text) {
    total_ += text.size();
    if (total_ > limit_) {
      why_ = "larger than " + std::to_string(limit_ >> 20) + " MiB";
      return false;
    }
    text_ = text;
    at_ = 0;
    return !text.empty();
  }

  std::string path_;
  std::string what_;
  size_t limit_ = 0;
  int fd_ = -1;
  Inflater zs_;
  bool first_ = true;
  int last_ = Z_OK;   // what inflating gave last
  size_t total_ = 0;  // of the text, inflated
  int err_ = 0;
  std::string why_;
  char in_[1 << 16];
  char out_[1 << 16];
  std::string_view text_;  // in in_ or out_, from at_ on still to be split
  size_t at_ = 0;
  std::string pending_;  // the start of a line whose end is still to be read
  std::string line_;     // a line put together across pieces
};

std::string ReadLines(const std::string& path, std::string_view what, size_t limit,
                      const std::function<std::string(std::string_view)>& line, std::string& rest,
                      bool& found) {
  rest.clear();
  LineSource source;
  if (std::string err = source.open(path, what, limit, found); !err.empty() || !found) return err;
  for (std::string_view text; source.next(text);) {
    if (std::string why = line(text); !why.empty()) {
      source.refuse(std::move(why));
      break;
    }
  }
  rest = source.rest();
  return source.fault();
}

namespace {

// The digest a manifest built on another records of its base's entries: of
// the base's entry lines as its file holds them, each with its "\n", hashed
// as they are read.
class EntryDigest {
 public:
  EntryDigest() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
  }
  void addLine(std::string_view line) {
    if (ok_) ok_ = EVP_DigestUpdate(ctx_.get(), line.data(), line.size()) == 1;
    if (ok_) ok_ = EVP_DigestUpdate(ctx_.get(), "\n", 1) == 1;
    ++count_;
  }
  int64_t count() const { return count_; }
  // Once, at the end; false when the digest could not be made.
  bool result(Sha256Digest& out) {
    return ok_ && EVP_DigestFinal_ex(ctx_.get(), out.Bytes.data(), nullptr) == 1;
  }

 private:
  DigestContext ctx_;
  bool ok_ = false;
  int64_t count_ = 0;
};

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Why the bases' folder `bases` may not be used, or "" when it is a folder
// or missing: a link (or anything else) in its place would lead the links
// made there, and the files removed, out of the destination.
std::string basesFolderFault(const std::string& bases) {
  struct stat st {};
  if (::lstat(bases.c_str(), &st) != 0) {
    return errno == ENOENT ? "" : FailureText("lstat", bases, errno);
  }
  if (S_ISDIR(st.st_mode)) return "";
  return Quote(bases) + " is not a folder (a symbolic link?): no base is kept or removed there";
}

// The base `name` of a manifest in `folder`: in the bases' folder, beside
// the snapshots.
std::string basePathOf(const std::string& folder, std::string_view name) {
  return folder + "/" + std::string(kBasesFolder) + "/" + std::string(name) +
         std::string(kManifestSuffix);
}

}  // namespace

// What a reader keeps while it goes through a manifest: the file's lines,
// where they are in the format, a hash of every path read so far, and for a
// manifest built on another, the reader of that one with its next entry.
struct ManifestReader::State {
  std::string Path;
  LineSource Source;
  LineReader Lines;
  std::vector<size_t> PathHashes;
  bool CheckPaths = true;  // false where the reader's paths are checked elsewhere
  bool Ended = false;
  int64_t Given = 0;  // entries handed over
  // Built on another:
  std::unique_ptr<ManifestReader> Base;
  ManifestEntry BaseNext;
  bool BaseHas = false;
  bool BaseDone = false;
  bool HashLines = false;  // each entry's line into Hashed, for a manifest built on this one
  EntryDigest Hashed;
  ManifestEntry Line;  // the last line's entry or change, with LineOp
  Op LineOp = Op::None;
  bool LinesDone = false;
};

ManifestReader::ManifestReader() = default;
ManifestReader::~ManifestReader() = default;

std::string ManifestReader::Open(const std::string& path, bool& found) {
  state_ = std::make_unique<State>();
  state_->Path = path;
  fault_.clear();
  if (std::string err = state_->Source.open(path, "manifest", kMaxManifestBytes, found);
      !err.empty() || !found) {
    state_->Ended = true;
    return fault_ = err;
  }
  // The head, so that the kind is known before the first entry.
  while (!state_->Ended && !state_->Lines.inEntries()) readLine();
  if (!fault_.empty() || state_->Lines.base().empty()) return fault_;
  return fault_ = openBase();
}

std::string ManifestReader::openBase() {
  State& s = *state_;
  auto refused = [&s](const std::string& why) {
    s.Ended = true;
    return "manifest " + Quote(s.Path) + ", line 4: " + why;
  };
  std::string folder = folderOf(s.Path);
  if (folder.ends_with("/" + std::string(kBasesFolder))) {
    return refused("a base built on another itself");
  }
  std::string basePath = basePathOf(folder, s.Lines.base());
  s.Base = std::make_unique<ManifestReader>();
  bool found = false;
  std::string err = s.Base->Open(basePath, found);
  if (!err.empty()) return refused("its base: " + err);
  // Its paths are checked as this manifest's own, once they are read.
  if (found) s.Base->state_->CheckPaths = false;
  s.Base->HashLines();
  if (!found) return refused("the manifest it is built on, " + Quote(basePath) + ", is missing");
  return "";
}

const std::string& ManifestReader::Kind() const { return state_->Lines.kind(); }

int ManifestReader::NightsSinceFull() const { return state_->Lines.nightsSinceFull(); }

bool ManifestReader::Next(ManifestEntry& out) {
  if (!state_) return false;
  State& s = *state_;
  bool given = s.Base ? merged(out) : nextOwn(out);
  if (!given) return false;
  ++s.Given;
  if (s.CheckPaths) s.PathHashes.push_back(std::hash<std::string_view>{}(out.Path));
  return true;
}

bool ManifestReader::nextOwn(ManifestEntry& out) {
  State& s = *state_;
  while (!s.Ended) {
    if (readLine() && s.LineOp == Op::Entry) {
      out = std::move(s.Line);
      return true;
    }
  }
  return false;
}

// The base's entries and this manifest's lines, both ascending by id, side
// by side: a line for an id stands for the base's entry of that id.
bool ManifestReader::merged(ManifestEntry& out) {
  State& s = *state_;
  for (;;) {
    if (s.Ended) return false;
    if (s.LineOp == Op::None && !s.LinesDone) {
      readLine();
      continue;
    }
    if (!s.BaseHas && !s.BaseDone) {
      s.BaseHas = s.Base->Next(s.BaseNext);
      if (!s.BaseHas) {
        s.BaseDone = true;
        if (!s.Base->Fault().empty()) return failed("its base: " + s.Base->Fault());
      }
    }
    bool line = s.LineOp != Op::None;
    if (!line && !s.BaseHas) {
      // Both ended: what only the end shows.
      fault_ = ending(!s.Source.rest().empty());
      return false;
    }
    if (!line || (s.BaseHas && s.BaseNext.Id < s.Line.Id)) {
      out = std::move(s.BaseNext);
      s.BaseHas = false;
      return true;
    }
    bool same = s.BaseHas && s.BaseNext.Id == s.Line.Id;
    Op op = s.LineOp;
    s.LineOp = Op::None;
    if (op != Op::Entry && !same) {
      return failed("page " + std::to_string(s.Line.Id) + " changed, but its base has none");
    }
    if (same) s.BaseHas = false;
    if (op == Op::Removed) continue;
    if (op == Op::Fetched) {
      int64_t fetched = s.Line.FetchedNs;
      out = std::move(s.BaseNext);
      out.FetchedNs = fetched;
    } else {
      out = std::move(s.Line);
    }
    return true;
  }
}

bool ManifestReader::failed(const std::string& why) {
  state_->Ended = true;
  fault_ = "manifest " + Quote(state_->Path) + ", " + why;
  return false;
}

// Reads the file's next line into the state: false at its end or a fault.
bool ManifestReader::readLine() {
  State& s = *state_;
  std::string_view text;
  if (!s.Source.next(text)) {
    fault_ = s.Source.fault();
    // A manifest built on another ends once its base does too.
    if (fault_.empty() && s.Base) {
      s.LinesDone = true;
      return false;
    }
    s.Ended = true;
    if (fault_.empty()) fault_ = ending(!s.Source.rest().empty());
    return false;
  }
  if (std::string err = s.Lines.line(text, s.Line, s.LineOp); !err.empty()) {
    s.Source.refuse(std::move(err));
    s.Ended = true;
    fault_ = s.Source.fault();
    return false;
  }
  if (s.HashLines && s.LineOp == Op::Entry) s.Hashed.addLine(text);
  return s.LineOp != Op::None;
}

// The faults only the end shows: the "end" line, what a manifest built on
// another says of its base, and a path given to two pages. Paths that share
// a hash are compared as text in a second reading of the manifest, so that
// only a path really given twice refuses it.
std::string ManifestReader::ending(bool partial) {
  State& s = *state_;
  s.Ended = true;
  auto refused = [&s](const std::string& why) { return "manifest " + Quote(s.Path) + ", " + why; };
  if (std::string err = s.Lines.end(partial); !err.empty()) return refused(err);
  if (s.Base) {
    Sha256Digest digest;
    if (s.Lines.endCount() != s.Given) {
      return refused("the \"end\" line does not give the number of entries, " +
                     std::to_string(s.Given));
    }
    int64_t count = 0;
    if (!s.Base->LinesDigest(count, digest) || count != s.Lines.baseCount() ||
        digest != s.Lines.baseDigest()) {
      return refused("its base, " + Quote(s.Lines.base()) + ", is not the one it was built on");
    }
  }
  if (!s.CheckPaths) return "";
  std::vector<size_t>& hashes = s.PathHashes;
  std::sort(hashes.begin(), hashes.end());
  std::vector<size_t> shared;
  for (size_t i = 1; i < hashes.size(); ++i) {
    if (hashes[i] == hashes[i - 1] && (shared.empty() || shared.back() != hashes[i])) {
      shared.push_back(hashes[i]);
    }
  }
  std::vector<size_t>().swap(hashes);
  if (shared.empty()) return "";
  ManifestReader again;
  bool found = false;
  if (std::string err = again.Open(s.Path, found); !err.empty()) return err;
  again.state_->CheckPaths = false;
  std::set<std::string> paths;
  for (ManifestEntry e; again.Next(e);) {
    if (!std::binary_search(shared.begin(), shared.end(), std::hash<std::string_view>{}(e.Path))) {
      continue;
    }
    if (!paths.insert(e.Path).second) return refused(repeatedPathText(e.Path));
  }
  return again.Fault();
}

std::string ReadManifest(const std::string& path, Manifest& out, bool& found) {
  out = Manifest{};
  ManifestReader reader;
  if (std::string err = reader.Open(path, found); !err.empty() || !found) return err;
  Manifest read;
  read.Kind = reader.Kind();
  read.NightsSinceFull = reader.NightsSinceFull();
  for (ManifestEntry e; reader.Next(e);) read.Entries.push_back(std::move(e));
  if (!reader.Fault().empty()) return reader.Fault();
  // Grown by doubling, the entries would keep up to as much room again for
  // as long as they are held.
  read.Entries.shrink_to_fit();
  out = std::move(read);
  return "";
}

namespace {

// Two entries alike in all but the time of the fetch.
bool sameButFetched(const ManifestEntry& a, const ManifestEntry& b) {
  return a.Id == b.Id && a.BookId == b.BookId && a.ChapterId == b.ChapterId && a.Path == b.Path &&
         a.RevisionCount == b.RevisionCount && a.Size == b.Size && a.MtimeNs == b.MtimeNs &&
         a.Sha256 == b.Sha256 && a.UpdatedAt == b.UpdatedAt;
}

// What a manifest's file is written from.
struct ManifestSource {
  std::string_view Kind;
  int NightsSinceFull = 0;
  EntrySource& Entries;
  ManifestReader* Base = nullptr;  // opened on the base built on, or nullptr
  std::string BaseName;            // with Base
};

// Writes the manifest's lines to `fd` compressed, a batch at a time: the
// whole text of a large wiki's manifest would cost as much memory again as
// its entries. Returns 0 or an errno; EBADMSG with `fault` when the base
// could not be read whole.
int writeManifestTo(int fd, ManifestSource& m, std::string& fault) {
  // A manifest built on another says little and is written while the night
  // holds all its entries: deflated on one thread, its pieces hold the least.
  ParallelGzip gz([fd](std::string_view bytes) { return WriteAll(fd, bytes); },
                  m.Base ? 1 : kDeflateThreads);
  std::string batch;
  batch.append(m.Base ? kDeltaFirstLine : kFirstLine).append("\n");
  batch.append("kind ").append(m.Kind).append("\n");
  batch.append("nights-since-full ").append(std::to_string(m.NightsSinceFull)).append("\n");
  if (m.Base) batch.append("base ").append(m.BaseName).append("\n");
  ManifestEntry base;
  auto nextBase = [&m, &base] { return m.Base && m.Base->Next(base); };
  bool baseHas = nextBase();
  auto removed = [&batch, &base] { batch.append("- ").append(std::to_string(base.Id)) += '\n'; };
  int64_t count = 0;
  for (ManifestEntry e; m.Entries.Next(e); ++count) {
    for (; baseHas && base.Id < e.Id; baseHas = nextBase()) removed();
    if (!m.Base || !baseHas || base.Id != e.Id || !sameButFetched(base, e)) {
      batch += entryLine(e);
    } else if (base.FetchedNs != e.FetchedNs) {
      batch.append("= ").append(std::to_string(e.Id)).append(" ");
      batch.append(std::to_string(e.FetchedNs)) += '\n';
    }
    if (baseHas && base.Id == e.Id) baseHas = nextBase();
    if (batch.size() < kDeflatePiece) continue;
    if (int err = gz.write(std::move(batch), false); err != 0) return err;
    batch = std::string();
  }
  for (; baseHas; baseHas = nextBase()) removed();
  if (m.Base && !m.Base->Fault().empty()) {
    fault = m.Base->Fault();
    return EBADMSG;
  }
  batch.append("end ").append(std::to_string(count));
  if (m.Base) {
    Sha256Digest d;
    int64_t baseCount = 0;
    if (!m.Base->LinesDigest(baseCount, d)) return ENOMEM;
    batch.append(" of ").append(std::to_string(baseCount)).append(" ").append(d.Hex());
  }
  batch += '\n';
  return gz.write(std::move(batch), true);
}

// The base a manifest built on the snapshot whose manifest is at `builtOn`
// takes: that manifest itself when it is whole (linked into the bases'
// folder, where it outlives its snapshot), else the base it is built on.
// "" when there is none to take.
std::string baseFor(const std::string& builtOn, std::string& name) {
  std::string folder = folderOf(builtOn);
  std::string file = builtOn.substr(folder.size() + 1);
  if (!file.ends_with(kManifestSuffix)) return "";
  name = file.substr(0, file.size() - kManifestSuffix.size());
  ManifestReader head;
  bool found = false;
  if (!baseNameFits(name) || !head.Open(builtOn, found).empty() || !found) return "";
  if (!head.Base().empty()) {
    name = head.Base();
    std::string path = basePathOf(folder, name);
    // Drifted so far from its base that the next nights are better built
    // on a manifest written whole, this one.
    struct stat own {
    }, of{};
    if (::stat(builtOn.c_str(), &own) != 0 || ::stat(path.c_str(), &of) != 0 ||
        static_cast<double>(own.st_size) > kMaxDeltaShare * static_cast<double>(of.st_size)) {
      return "";
    }
    return path;
  }
  std::string bases = folder + "/" + std::string(kBasesFolder);
  std::string path = basePathOf(folder, name);
  if (::mkdir(bases.c_str(), 0755) != 0 && errno != EEXIST) return "";
  if (!basesFolderFault(bases).empty()) return "";
  // One kept already must be the very file: the night read this one.
  struct stat own {
  }, kept{};
  if (::link(builtOn.c_str(), path.c_str()) != 0 && errno != EEXIST) return "";
  if (::stat(builtOn.c_str(), &own) != 0 || ::stat(path.c_str(), &kept) != 0 ||
      own.st_ino != kept.st_ino || own.st_dev != kept.st_dev || SyncDir(bases) != 0) {
    return "";
  }
  return path;
}

}  // namespace

std::string WriteManifest(const std::string& path, const Manifest& manifest,
                          const std::string& builtOn) {
  ManifestEntries entries(manifest);
  return WriteManifest(path, manifest.Kind, manifest.NightsSinceFull, entries, builtOn);
}

std::string WriteManifest(const std::string& path, std::string_view kind, int nightsSinceFull,
                          EntrySource& entries, const std::string& builtOn) {
  ManifestSource m{kind, nightsSinceFull, entries, nullptr, {}};
  std::string fault;
  std::string name;
  std::string basePath = builtOn.empty() ? "" : baseFor(builtOn, name);
  ManifestReader base;
  bool found = false;
  if (!basePath.empty() && folderOf(basePath) == folderOf(path) + "/" + std::string(kBasesFolder) &&
      base.Open(basePath, found).empty() && found) {
    base.HashLines();
    m.Base = &base;
    m.BaseName = name;
  }
  std::string err =
      ReplaceDurably(path, [&m, &fault](int fd) { return writeManifestTo(fd, m, fault); });
  return fault.empty() ? err : fault;
}

const std::string& ManifestReader::Base() const { return state_->Lines.base(); }

void ManifestReader::HashLines() {
  if (state_) state_->HashLines = true;
}

bool ManifestReader::LinesDigest(int64_t& count, Sha256Digest& out) {
  if (!state_ || !state_->HashLines) return false;
  count = state_->Hashed.count();
  return state_->Hashed.result(out);
}

std::string RemoveUnusedBases(const std::string& folder) {
  std::error_code ec;
  std::set<std::string> used;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string path = it->path().string();
    if (!path.ends_with(kManifestSuffix)) continue;
    ManifestReader head;
    bool found = false;
    // One that does not read now (a read error, a disk going bad) may be
    // built on any of them: removing one then could lose a manifest for good.
    if (std::string err = head.Open(path, found); !err.empty()) {
      return err + "; no base of a manifest is removed";
    }
    if (found && !head.Base().empty()) used.insert(head.Base());
  }
  if (ec) return "read " + Quote(folder) + ": " + ec.message();
  std::string bases = folder + "/" + std::string(kBasesFolder);
  std::string fault = basesFolderFault(bases);
  if (!fault.empty()) return fault;
  for (std::filesystem::directory_iterator it(bases, ec), end; !ec && it != end; it.increment(ec)) {
    std::string file = it->path().filename().string();
    std::string name = file.ends_with(kManifestSuffix)
                           ? file.substr(0, file.size() - kManifestSuffix.size())
                           : std::string();
    if (used.count(name) != 0) continue;
    if (::unlink(it->path().c_str()) != 0 && fault.empty()) {
      fault = FailureText("remove", it->path().string(), errno);
    }
  }
  if (ec && ec != std::errc::no_such_file_or_directory && fault.empty()) {
    fault = "read " + Quote(bases) + ": " + ec.message();
  }
  return fault;
}

std::vector<ManifestChange> CompareManifests(const Manifest& from, const Manifest& to) {
  std::vector<ManifestChange> changes;
  auto a = from.Entries.begin(), b = to.Entries.begin();
  while (a != from.Entries.end() || b != to.Entries.end()) {
    if (b == to.Entries.end() || (a != from.Entries.end() && a->Id < b->Id)) {
      changes.push_back({ManifestChange::Kind::Removed, a->Id, a->Path, ""});
      ++a;
    } else if (a == from.Entries.end() || b->Id < a->Id) {
      changes.push_back({ManifestChange::Kind::Added, b->Id, "", b->Path});
      ++b;
    } else {
      if (a->Path != b->Path) {
        changes.push_back({ManifestChange::Kind::Moved, a->Id, a->Path, b->Path});
      } else if (a->Sha256 != b->Sha256 || a->Size != b->Size) {
        changes.push_back({ManifestChange::Kind::Changed, a->Id, a->Path, b->Path});
      }
      ++a;
      ++b;
    }
  }
  return changes;
}

}  // namespace folvane::backup
