#include "http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "panic.h"
#include "quote.h"
#include "trust-store.h"

namespace folvane::http {
namespace {

// No single allocation is made ahead of the data for more than this, whatever
// a Content-Length or a compression ratio promises.
constexpr size_t kMaxReserve = size_t{1} << 30;
constexpr int kMaxRequests = 10;
// An answer's header block (status line to blank line) may be no larger.
constexpr size_t kMaxHeaderBlock = 100 * 1024;
// A peer that vanishes without a reset is noticed by TCP keepalive probes:
// the first after this many seconds of silence, then one at the same interval.
constexpr long kKeepAliveSeconds = 15;
constexpr char kUserAgent[] = "folvane-export/" FOLVANE_VERSION;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

// Headers that carry credentials: they follow a redirect only to the same
// site (see keepsCredentials).
bool isCredentialHeader(std::string_view name) {
  for (std::string_view h :
       {"Authorization", "Proxy-Authorization", "Cookie", "Cookie2", "Www-Authenticate"})
    if (equalsIgnoreCase(name, h)) return true;
  return false;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// "GET" -> "Get", as the failing operation is named in messages.
std::string titleCase(std::string_view method) {
  std::string out = toLower(method);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = char(out[0] - 32);
  return out;
}

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return isTokenChar(static_cast<unsigned char>(c));
  });
}

// The authority of `url` as written: after the first "//" and up to the next
// '/', '?' or '#'. Empty when there is no "//".
struct Span {
  size_t begin = 0, end = 0;
};
Span authorityOf(std::string_view url) {
  size_t slashes = url.find("//");
  size_t stop = url.find_first_of("?#");
  if (slashes == std::string_view::npos || slashes > stop) return {};
  size_t begin = slashes + 2;
  size_t end = url.find_first_of("/?#", begin);
  if (end == std::string_view::npos) end = url.size();
  return {begin, end};
}

// The Host header: host and port exactly as written in the URL, without
// userinfo (and without the ':' of an empty port).
std::string hostHeader(std::string_view url) {
  Span a = authorityOf(url);
  std::string_view host = url.substr(a.begin, a.end - a.begin);
  size_t at = host.rfind('@');
  if (at != std::string_view::npos) host.remove_prefix(at + 1);
  if (!host.empty() && host.back() == ':') host.remove_suffix(1);
  return std::string(host);
}

using UrlPtr = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
UrlPtr newUrl(CURLU* u = nullptr) {
  return UrlPtr(u ? curl_url_dup(u) : curl_url(), &curl_url_cleanup);
}

std::string getPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* s = nullptr;
  if (curl_url_get(u, part, &s, flags) != CURLUE_OK || s == nullptr) return "";
  std::string out(s);
  curl_free(s);
  return out;
}

bool isIpLiteral(std::string_view host) {
  if (!host.empty() && host.front() == '[') return true;
  return !host.empty() && std::all_of(host.begin(), host.end(),
                                      [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// One request of a call: its URL as shown in messages (with any userinfo)
// and parsed.
struct Target {
  std::string Text;
  UrlPtr Parsed{nullptr, &curl_url_cleanup};
};

[[noreturn]] void fail(std::string_view method, std::string_view url, std::string_view cause) {
  std::string msg = titleCase(method);
  msg.append(" ").append(Quote(redactUrl(url))).append(": ").append(cause);
  Panic(msg);
}

// Parses an absolute http(s) URL, or returns the cause of failure.
std::string parseAbsolute(std::string_view text, unsigned flags, UrlPtr& out) {
  std::string scheme = urlScheme(text);
  if (scheme != "http" && scheme != "https")
    return "unsupported protocol scheme \"" + scheme + "\"";
  out = newUrl();
  std::string s(text);
  CURLUcode rc = curl_url_set(out.get(), CURLUPART_URL, s.c_str(), flags);
  // CURLU takes "http:///p" as host "p"; a URL without a host is refused.
  if (rc == CURLUE_OK && hostHeader(text).empty()) rc = CURLUE_NO_HOST;
  if (rc != CURLUE_OK) return "parse " + Quote(redactUrl(text)) + ": " + curl_url_strerror(rc);
  return "";
}

// Whether this machine can make IPv6 sockets, asked once, as libcurl asks
// before it looks a name up: without, it asks for IPv4 addresses only.
bool ipv6Works() {
  static const bool works = [] {
    int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }();
  return works;
}

// Whether `host` is a name that libcurl would hand to a resolver thread of its
// own: plain ASCII letters, digits, '-', '_' and '.', not an IP address, not
// ending in '.', and not "localhost" or below it (which libcurl answers itself).
bool isPlainHostName(std::string_view host) {
  if (host.empty() || host.back() == '.' || isIpLiteral(host)) return false;
  bool plain = std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '-' ||
           c == '_' || c == '.';
  });
  std::string lower = toLower(host);
  return plain && lower != "localhost" && !lower.ends_with(".localhost");
}

// Looks `host` up on this thread, as libcurl's resolver would (getaddrinfo for
// a stream socket, IPv6 too where it works), and gives the answer in the form
// of CURLOPT_RESOLVE ("host:port:addr,[addr6],..."), so that libcurl starts no
// thread for it. Returns "" or the cause in libcurl's words.
[[nodiscard]] std::string resolveHere(const std::string& host, const std::string& port,
                                      std::string& entry) {
  addrinfo hints{};
  hints.ai_family = ipv6Works() ? AF_UNSPEC : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr)
    return "Could not resolve host: " + host;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);
  entry = host + ":" + port + ":";
  bool first = true;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr = nullptr;
    if (a->ai_family == AF_INET)
      addr = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    else if (a->ai_family == AF_INET6)
      addr = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    if (addr == nullptr || ::inet_ntop(a->ai_family, addr, text, sizeof text) == nullptr) continue;
    if (!first) entry += ',';
    bool v6 = a->ai_family == AF_INET6;
    if (v6) entry += '[';
    entry += text;
    if (v6) entry += ']';
    first = false;
  }
  if (first) return "Could not resolve host: " + host;
  return "";
}

struct Transfer {
  CURLcode Code = CURLE_OK;
  std::string Error;  // libcurl's text when Code is not CURLE_OK
  long Status = 0;
  bool HasLocation = false;
  std::string Location;
  bool Gzip = false;
  std::string Body;
};

// Follows the header block of the answer being read, so that an answer cut
// short inside it is told from a complete one, and a huge one is refused.
struct HeaderState {
  size_t BlockBytes = 0;
  bool Complete = false;  // the blank line that ends the block has arrived
  bool TooLarge = false;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<HeaderState*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (st->Complete) {
    // Trailers of a chunked body, or a new block after a 1xx answer.
    if (!line.starts_with("HTTP/")) return n;
    *st = HeaderState{};
  }
  st->BlockBytes += n;
  if (st->BlockBytes > kMaxHeaderBlock) {
    st->TooLarge = true;
    return 0;  // makes libcurl stop the transfer
  }
  if (line == "\r\n" || line == "\n") st->Complete = true;
  return n;
}

struct WriteState {
  CURL* Handle;
  std::string* Body;
  bool Reserved = false;
};

size_t onWrite(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<WriteState*>(user);
  size_t n = size * count;
  if (!st->Reserved) {
    st->Reserved = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(st->Handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0)
      st->Body->reserve(std::min(static_cast<size_t>(length), kMaxReserve));
  }
  st->Body->append(data, n);
  return n;
}

struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Sends one request on a new handle (so on a new connection) and reads the
// whole answer.
Transfer perform(std::string_view method, CURLU* url, const std::string& host,
                 const std::vector<std::string>& headerLines, const std::string& body) {
  Transfer t;
  // Credentials in the URL are never sent, and a fragment never leaves us.
  UrlPtr sendUrl = newUrl(url);
  curl_url_set(sendUrl.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(sendUrl.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(sendUrl.get(), CURLUPART_OPTIONS, nullptr, 0);
  curl_url_set(sendUrl.get(), CURLUPART_FRAGMENT, nullptr, 0);

  std::unique_ptr<curl_slist, CurlFree> list;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) Panic("out of memory building request headers");
    list.release();
    list.reset(next);
  };
  add("Host: " + host);
  for (const std::string& line : headerLines) add(line);
  // Remove what libcurl would add on its own.
  add("Accept:");
  add("Expect:");
  add("Transfer-Encoding:");

  // A name is looked up here rather than on a thread that libcurl would
  // start for every request.
  std::unique_ptr<curl_slist, CurlFree> resolved;
  std::string name = getPart(sendUrl.get(), CURLUPART_HOST);
  if (isPlainHostName(name)) {
    std::string entry;
    std::string err =
        resolveHere(name, getPart(sendUrl.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT), entry);
    if (!err.empty()) {
      t.Code = CURLE_COULDNT_RESOLVE_HOST;
      t.Error = err;
      return t;
    }
    resolved.reset(curl_slist_append(nullptr, entry.c_str()));
    if (!resolved) Panic("out of memory building the request");
  }

  // Declared last, so the handle goes before the URL and the headers it uses.
  char errbuf[CURL_ERROR_SIZE] = {};
  std::unique_ptr<CURL, CurlFree> h(curl_easy_init());
  if (!h) {
    t.Code = CURLE_FAILED_INIT;
    t.Error = curl_easy_strerror(t.Code);
    return t;
  }
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_CURLU, sendUrl.get());
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // empty, not NULL: no environment proxy
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1});
  curl_easy_setopt(c, CURLOPT_SSL_ENABLE_ALPN, 0L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, long{CURL_SSLVERSION_TLSv1_2});
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // 0 would mean libcurl's 300 s default; no stage has a time limit.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long{INT_MAX});
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  if (resolved) curl_easy_setopt(c, CURLOPT_RESOLVE, resolved.get());
  if (equalsIgnoreCase(getPart(sendUrl.get(), CURLUPART_SCHEME), "https")) {
    std::string err = UseSharedTrustStore(c);
    if (!err.empty()) {
      t.Code = CURLE_SSL_CACERT_BADFILE;
      t.Error = err;
      return t;
    }
  }

  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (method != "GET" || !body.empty()) {
      // libcurl copies string options (POSTFIELDS excepted).
      std::string m(method);
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
    }
    if (!body.empty()) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    }
  }

  WriteState ws{c, &t.Body};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ws);
  HeaderState hs;
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &hs);

  t.Code = curl_easy_perform(c);
  // libcurl refuses a single header line over 100 KB as "Out of memory".
  if (hs.TooLarge || (t.Code == CURLE_OUT_OF_MEMORY && !hs.Complete)) {
    t.Code = CURLE_RECV_ERROR;
    t.Error = "the answer's header block is larger than " + std::to_string(kMaxHeaderBlock / 1024) +
              " KB";
    return t;
  }
  // libcurl takes a connection closed inside the header block for a complete
  // answer; no answer arrived.
  if (t.Code == CURLE_OK && !hs.Complete) {
    t.Code = CURLE_RECV_ERROR;
    t.Error = "connection closed inside the answer's header block";
    return t;
  }
  if (t.Code != CURLE_OK) {
    t.Error = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(t.Code);
    while (!t.Error.empty() && (t.Error.back() == '\n' || t.Error.back() == '\r'))
      t.Error.pop_back();
    return t;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.Status);
  curl_header* hdr = nullptr;
  // An empty Location names no target: it counts as missing, as it does for
  // other HTTP clients. (libcurl 7.88 leaves the line's CR in an empty value.)
  if (curl_easy_header(c, "Location", 0, CURLH_HEADER, -1, &hdr) == CURLHE_OK) {
    std::string_view v = hdr->value;
    while (!v.empty() && std::string_view(" \t\r\n").find(v.back()) != std::string_view::npos)
      v.remove_suffix(1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    t.HasLocation = !v.empty();
    t.Location = v;
  }
  if (curl_easy_header(c, "Content-Encoding", 0, CURLH_HEADER, -1, &hdr) == CURLHE_OK) {
    std::string_view v = hdr->value;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    t.Gzip = equalsIgnoreCase(v, "gzip");
  }
  return t;
}

}  // namespace

std::optional<std::pair<size_t, size_t>> passwordSpan(std::string_view url) {
  Span a = authorityOf(url);
  size_t begin = a.begin, end = a.end;
  if (begin != 0 && begin == end && begin < url.size() && url[begin] == '/') {
    // "http:///u:pw@h": libcurl skips the extra slashes and finds a host.
    begin = url.find_first_not_of('/', begin);
    if (begin == std::string_view::npos) return std::nullopt;
    end = url.find_first_of("/?#", begin);
    if (end == std::string_view::npos) end = url.size();
  } else if (begin == 0) {
    // No "//": a malformed URL may still hold userinfo, at its start
    // ("u:pw@h") or after a scheme with one slash ("http:/u:pw@h").
    std::string scheme = urlScheme(url);
    if (!scheme.empty() && url.substr(scheme.size() + 1).starts_with("/")) {
      begin = url.find_first_not_of('/', scheme.size() + 1);
      if (begin == std::string_view::npos) return std::nullopt;
    }
    end = url.find_first_of("/?#", begin);
    if (end == std::string_view::npos) end = url.size();
  }
  std::string_view authority = url.substr(begin, end - begin);
  size_t colon = authority.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    if (colon > at) return std::nullopt;
    return std::pair{begin + colon + 1, begin + at};
  }
  // A '/', '?' or '#' in the password ends the authority early
  // ("http://u:pa/ss@h"): an '@' further on may still close a userinfo. Better
  // hide too much of such a URL than show a password.
  at = url.rfind('@');
  if (at == std::string_view::npos || at < end) return std::nullopt;
  return std::pair{begin + colon + 1, at};
}

std::string redactUrl(std::string_view url) {
  auto span = passwordSpan(url);
  if (!span) return std::string(url);
  std::string out(url.substr(0, span->first));
  out.append("***").append(url.substr(span->second));
  return out;
}

std::string urlScheme(std::string_view url) {
  for (size_t i = 0; i < url.size(); i++) {
    char c = url[i];
    bool letter = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    if (letter) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':' && i > 0) return toLower(url.substr(0, i));
    return "";
  }
  return "";
}

std::string resolveReference(std::string_view base, std::string_view location, std::string& out) {
  // The fragment is never sent, so it is dropped here; CURLU also resolves an
  // empty or fragment-only reference to the wrong path.
  std::string_view ref = location.substr(0, location.find('#'));
  std::string scheme = urlScheme(ref);
  if (!scheme.empty() && scheme != "http" && scheme != "https") {
    out = std::string(ref);
    return "unsupported protocol scheme \"" + scheme + "\"";
  }

  UrlPtr u = newUrl();
  std::string b(base);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, b.c_str(), CURLU_PATH_AS_IS);
  if (rc == CURLUE_OK && !ref.empty()) {
    std::string r(ref);
    rc = curl_url_set(u.get(), CURLUPART_URL, r.c_str(), 0);
  }
  if (rc != CURLUE_OK) return "parse " + Quote(redactUrl(location)) + ": " + curl_url_strerror(rc);
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  out = getPart(u.get(), CURLUPART_URL);
  // A scheme-relative target ("//host/x") takes the base's scheme; check the
  // result as a whole as well.
  scheme = urlScheme(out);
  if (scheme != "http" && scheme != "https")
    return "unsupported protocol scheme \"" + scheme + "\"";
  if (hostHeader(out).empty())
    return "parse " + Quote(redactUrl(location)) + ": " + curl_url_strerror(CURLUE_NO_HOST);
  return "";
}

bool keepsCredentials(std::string_view from, std::string_view to) {
  UrlPtr a = newUrl(), b = newUrl();
  std::string fs(from), ts(to);
  if (curl_url_set(a.get(), CURLUPART_URL, fs.c_str(), 0) != CURLUE_OK ||
      curl_url_set(b.get(), CURLUPART_URL, ts.c_str(), 0) != CURLUE_OK)
    return false;
  std::string fromScheme = toLower(getPart(a.get(), CURLUPART_SCHEME));
  std::string toScheme = toLower(getPart(b.get(), CURLUPART_SCHEME));
  if (fromScheme == "https" && toScheme == "http") return false;
  if (getPart(a.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT) !=
      getPart(b.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT))
    return false;
  std::string fromHost = toLower(getPart(a.get(), CURLUPART_HOST));
  std::string toHost = toLower(getPart(b.get(), CURLUPART_HOST));
  if (fromHost.empty() || toHost.empty()) return false;
  if (fromHost == toHost) return true;
  if (isIpLiteral(fromHost) || isIpLiteral(toHost)) return false;
  return toHost.size() > fromHost.size() + 1 &&
         toHost.compare(toHost.size() - fromHost.size(), fromHost.size(), fromHost) == 0 &&
         toHost[toHost.size() - fromHost.size() - 1] == '.';
}

std::string inflateGzip(std::string_view compressed, std::string& out) {
  out.clear();
  if (compressed.empty()) return "";
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return "gzip: cannot start inflating";
  std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&zs, &inflateEnd);

  // Text inflates to a few times its size; grow by doubling past that.
  size_t produced = 0;
  out.resize(std::min(std::max(compressed.size() * 4, size_t{4096}), kMaxReserve));
  const auto* in = reinterpret_cast<const Bytef*>(compressed.data());
  size_t inLeft = compressed.size();
  for (;;) {
    if (zs.avail_in == 0 && inLeft > 0) {
      zs.next_in = const_cast<Bytef*>(in);
      zs.avail_in = static_cast<uInt>(std::min<size_t>(inLeft, UINT_MAX));
      in += zs.avail_in;
      inLeft -= zs.avail_in;
    }
    if (produced == out.size()) out.resize(out.size() * 2);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - produced, UINT_MAX));
    uInt before = zs.avail_out;
    int rc = inflate(&zs, Z_NO_FLUSH);
    produced += before - zs.avail_out;
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0 && inLeft == 0) break;
      // Another member follows (or garbage, which its header check refuses).
      if (inflateReset(&zs) != Z_OK) return "gzip: cannot start inflating";
      continue;
    }
    if (rc == Z_OK || rc == Z_BUF_ERROR) {
      // No progress possible: all input used and room left for output.
      if (zs.avail_in == 0 && inLeft == 0 && zs.avail_out > 0)
        return "gzip: unexpected end of stream";
      continue;
    }
    if (rc == Z_MEM_ERROR) return "gzip: out of memory";
    std::string_view msg = zs.msg != nullptr ? zs.msg : "corrupt stream";
    if (msg == "incorrect header check" || msg == "unknown compression method" ||
        msg == "unknown header flags set" || msg == "invalid window size")
      return "gzip: invalid header";
    if (msg == "incorrect data check" || msg == "incorrect length check")
      return "gzip: invalid checksum";
    return "gzip: " + std::string(msg);
  }
  out.resize(produced);
  return "";
}

Response Send(const Request& request) {
  const std::string& firstMethod = request.Method;
  if (!isToken(firstMethod)) Panic("invalid method " + Quote(firstMethod));
  for (const auto& [name, value] : request.Headers) {
    if (!isToken(name)) Panic("invalid header field name " + Quote(name));
    // The value may be a credential: name the header, never show the value.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      Panic("invalid header field value for " + Quote(name));
  }

  Target cur;
  cur.Text = request.Url;
  {
    std::string scheme = urlScheme(request.Url);
    if (scheme != "http" && scheme != "https")
      fail(firstMethod, request.Url, "unsupported protocol scheme \"" + scheme + "\"");
    std::string err = parseAbsolute(request.Url, CURLU_PATH_AS_IS, cur.Parsed);
    if (!err.empty()) Panic(err);
  }

  std::string method = request.Method;
  std::string body = request.Body;
  bool keepCredentials = true;
  bool ownEncoding = true;  // we asked for gzip, so we inflate
  for (const auto& h : request.Headers)
    if (equalsIgnoreCase(h.first, "Accept-Encoding")) ownEncoding = false;
  bool ownAgent = std::none_of(request.Headers.begin(), request.Headers.end(), [](const auto& h) {
    return equalsIgnoreCase(h.first, "User-Agent");
  });
  std::string referer;
  // Host and port exactly as written: in the URL, later in the Location.
  std::string host = hostHeader(request.Url);

  for (int sent = 1;; sent++) {
    std::vector<std::string> lines;
    if (ownAgent) lines.push_back(std::string("User-Agent: ") + kUserAgent);
    if (ownEncoding) lines.push_back("Accept-Encoding: gzip");
    for (const auto& [name, value] : request.Headers) {
      if (equalsIgnoreCase(name, "Host") || equalsIgnoreCase(name, "Content-Length")) continue;
      if (!referer.empty() && equalsIgnoreCase(name, "Referer")) continue;
      if (!keepCredentials && isCredentialHeader(name)) continue;
      // "Name;" is libcurl's form for a header with an empty value.
      lines.push_back(value.empty() ? name + ";" : name + ": " + value);
    }
    if (!referer.empty()) lines.push_back("Referer: " + referer);
    if (!body.empty() && method != "HEAD") {
      bool typed = std::any_of(request.Headers.begin(), request.Headers.end(), [](const auto& h) {
        return equalsIgnoreCase(h.first, "Content-Type");
      });
      if (!typed) lines.push_back("Content-Type:");  // no form type of libcurl's own
    }

    Transfer t = perform(method, cur.Parsed.get(), host, lines, body);
    if (t.Code != CURLE_OK) fail(firstMethod, cur.Text, t.Error);

    bool seeOther = t.Status == 301 || t.Status == 302 || t.Status == 303;
    bool keepMethod = t.Status == 307 || t.Status == 308;
    if (seeOther && !t.HasLocation)
      fail(firstMethod, cur.Text, std::to_string(t.Status) + " response missing Location header");
    if ((seeOther || keepMethod) && t.HasLocation) {
      if (sent == kMaxRequests)
        fail(firstMethod, cur.Text, "stopped after " + std::to_string(kMaxRequests) + " redirects");
      Target next;
      std::string err = resolveReference(cur.Text, t.Location, next.Text);
      if (!err.empty()) fail(firstMethod, next.Text.empty() ? cur.Text : next.Text, err);
      err = parseAbsolute(next.Text, 0, next.Parsed);
      if (!err.empty()) fail(firstMethod, cur.Text, err);
      // next.Text is libcurl's normalised form ("2130706433" became
      // "127.0.0.1"): a Location that names an authority gives the Host as
      // written there; a relative one keeps the host as it was written.
      std::string_view ref = std::string_view(t.Location).substr(0, t.Location.find('#'));
      std::string refScheme = urlScheme(ref);
      if (ref.substr(refScheme.empty() ? 0 : refScheme.size() + 1).starts_with("//"))
        host = hostHeader(ref);

      if (keepCredentials && !keepsCredentials(cur.Text, next.Text)) keepCredentials = false;
      bool downgrade = equalsIgnoreCase(urlScheme(cur.Text), "https") &&
                       equalsIgnoreCase(urlScheme(next.Text), "http");
      if (downgrade) {
        referer.clear();
      } else {
        UrlPtr r = newUrl(cur.Parsed.get());
        curl_url_set(r.get(), CURLUPART_USER, nullptr, 0);
        curl_url_set(r.get(), CURLUPART_PASSWORD, nullptr, 0);
        curl_url_set(r.get(), CURLUPART_OPTIONS, nullptr, 0);
        curl_url_set(r.get(), CURLUPART_FRAGMENT, nullptr, 0);
        referer = getPart(r.get(), CURLUPART_URL);
      }
      if (seeOther) {
        if (method != "HEAD") method = "GET";
        body.clear();
      }
      cur = std::move(next);
      continue;
    }

    Response response;
    response.Status = t.Status;
    if (ownEncoding && t.Gzip) {
      std::string err = inflateGzip(t.Body, response.Body);
      if (!err.empty()) fail(firstMethod, cur.Text, err);
    } else {
      response.Body = std::move(t.Body);
    }
    return response;
  }
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) Panic(std::string("curl_global_init: ") + curl_easy_strerror(rc));
  });
}

}  // namespace folvane::http
